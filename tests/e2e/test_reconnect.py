"""The remembered connection, the auth key in a real Secret Service
(gnome-keyring-daemon on a private session bus, in a temporary home), and
the reconnection of a core that ends by itself."""
import json
import os
import subprocess
import time

import pytest
from selenium.webdriver.common.by import By

from app_session import FAKE_TARNO, GUI, short_private_dir
from page_helpers import nav, text_of
from session_bus import SessionBus, wait_for
from test_stop import notify_calls
from deadlines import holds_throughout, scaled
from limits import RECONNECT_FIRST_WAIT_S, RECONNECT_LONGEST_WAIT_S, RECONNECT_MOST_FAILED_TRIES

# The longest wait of a cycle of failed tries: doubled from the first, up to the ceiling.
LONGEST_WAIT = min(RECONNECT_LONGEST_WAIT_S, RECONNECT_FIRST_WAIT_S * 2 ** (RECONNECT_MOST_FAILED_TRIES - 1))

SERVER = "vpn.example:51820"
AUTH_KEY = "tarno-" + "k3y" * 10 + "zz"
SECRETS = "org.freedesktop.secrets"


@pytest.fixture
def home(tmp_path):
    """A home of its own, so the settings file and the keyring start empty."""
    home = tmp_path / "home"
    home.mkdir()
    runtime = short_private_dir()
    return {"HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_DATA_HOME": str(home / ".local/share"), "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_RUNTIME_DIR": str(runtime), "NO_AT_BRIDGE": "1"}


@pytest.fixture
def bus(tmp_path):
    bus = SessionBus(str(tmp_path))
    yield bus
    bus.close()


def start_keyring(bus, home):
    """gnome-keyring-daemon with only its secrets, unlocked with a password on stdin."""
    proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                            env={**os.environ, **home, **bus.env()}, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.stdin.write(b"test-password")
    proc.stdin.close()
    bus._helpers.append(proc)  # ended with the bus
    wait_for(lambda: proc.poll() is not None or bus.has_owner(SECRETS), message="the Secret Service")
    assert proc.poll() is None, "gnome-keyring-daemon exited"


def files_holding(directory, needle):
    found = []
    for root, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if needle.encode() in f.read():
                        found.append(path)
    return found


def ok(app, command, args=None):
    okay, value = app.invoke(command, args or {})
    assert okay, value
    return value


def input_in_group(app, label):
    return app.driver.execute_script("""
        for (const g of document.querySelectorAll('.form-group'))
          if (g.querySelector('label').textContent === arguments[0]) return g.querySelector('input').value;
        return null;""", label)


def switch(app, label):
    """(checked, disabled) of the Settings page's switch with this label."""
    return app.driver.execute_script("""
        for (const row of document.querySelectorAll('.toggle-row'))
          if (row.querySelector('.toggle-label').textContent === arguments[0]) {
            const box = row.querySelector('input');
            return [box.checked, box.disabled];
          }
        return null;""", label)


def test_auth_key_kept_in_the_keyring_and_the_connection_remembered(launch, bus, home, tmp_path):
    start_keyring(bus, home)
    env = {**home, **bus.env(), "TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_HANG": "1"}
    app = launch(env)
    settings = ok(app, "get_settings")
    assert settings["rememberConnection"] is True
    assert settings["rememberAuthKey"] is False  # off by default
    assert ok(app, "get_keyring") == {"available": True, "reason": None, "failure": None}

    # Off: a start keeps the fields but not the key.
    ok(app, "start_client", {"server": "other:1", "authKey": "tarno-not-kept", "fullTunnel": False})
    ok(app, "stop_vpn")
    assert ok(app, "get_auth_key", {"server": "other:1"}) is None

    ok(app, "set_setting", {"name": "rememberAuthKey", "value": True})
    ok(app, "start_client", {"server": SERVER, "authKey": AUTH_KEY, "fullTunnel": True})
    ok(app, "stop_vpn")
    ok(app, "start_server", {"listen": "[::]:4", "tunIp": "10.4.0.1", "keysFile": "/srv/k", "nat": True})
    ok(app, "stop_vpn")
    app.close()

    assert files_holding(home["HOME"], AUTH_KEY) == []
    assert files_holding(home["HOME"], "tarno-not-kept") == []

    # The next start opens the Connect page as left: the last start's mode,
    # the client's fields with its kept key, the server's fields.
    app = launch(env)
    nav(app, "Connect")
    app.wait_until(lambda: input_in_group(app, "Listen Address") == "[::]:4", message="remembered fields")
    assert input_in_group(app, "TUN Interface IP") == "10.4.0.1"
    assert input_in_group(app, "Keys File Path") == "/srv/k"
    app.driver.find_element(By.XPATH, "//button[text()='Client Mode']").click()
    app.wait_until(lambda: input_in_group(app, "Auth Key") == AUTH_KEY, message="the kept auth key")
    assert input_in_group(app, "Server Address") == SERVER
    # Filled from the keyring, the key stays masked until the user asks.
    field = app.driver.find_element(By.CSS_SELECTOR, "input[placeholder^='tarno-']")
    assert field.get_attribute("type") == "password"
    app.driver.find_element(By.CSS_SELECTOR, "button[aria-label='Show the auth key']").click()
    app.wait_until(lambda: field.get_attribute("type") == "text", message="the key shown")
    hide = app.driver.find_element(By.CSS_SELECTOR, "button[aria-label='Hide the auth key']")
    assert hide.text == "Hide" and field.get_attribute("value") == AUTH_KEY

    # Switched off, the kept keys go.
    ok(app, "set_setting", {"name": "rememberAuthKey", "value": False})
    ok(app, "set_setting", {"name": "rememberAuthKey", "value": True})
    app.wait_until(lambda: ok(app, "get_auth_key", {"server": SERVER}) is None, message="the key removed")


def test_without_a_secret_service_the_switch_is_disabled(launch, bus, home):
    app = launch({**home, **bus.env(), "TARNO_BIN": os.path.abspath(FAKE_TARNO)})
    nav(app, "Settings")
    app.wait_until(lambda: switch(app, "Remember the auth key") == [False, True], message="disabled switch")
    reason = app.wait_until(lambda: text_of(app, ".setting-unavailable"), message="the reason")
    assert reason.startswith("No keyring service answers in this desktop session")
    assert text_of(app, ".setting-unavailable .setting-detail").startswith(
        "No Secret Service (keyring) on the session bus: ")
    assert switch(app, "Remember the connection") == [True, False]
    assert switch(app, "Reconnect automatically") == [False, False]


def test_a_core_that_ends_by_itself_is_started_again_until_disconnect(launch, home, tmp_path):
    # A core that ends with status 3 twice, then runs.
    count = tmp_path / "count"
    runs = tmp_path / "runs"
    core = tmp_path / "core.sh"
    core.write_text("#!/bin/sh\n"
                    f'n=$(cat "{count}" 2>/dev/null || echo 0); echo $((n+1)) > "{count}"\n'
                    f'echo "$*" >> "{runs}"\n'
                    'if [ "$n" -lt 2 ]; then sleep 0.3; exit 3; fi\n'
                    f'exec "{os.path.abspath(FAKE_TARNO)}" "$@"\n')
    core.chmod(0o755)
    report = tmp_path / "report.json"  # written by the stand-in core the third run becomes
    app = launch({**home, "TARNO_BIN": str(core), "FAKE_TARNO_HANG": "1", "FAKE_TARNO_REPORT": str(report)})
    ok(app, "set_setting", {"name": "reconnectAutomatically", "value": True})
    started = time.monotonic()
    ok(app, "start_client", {"server": SERVER, "authKey": "k", "fullTunnel": False})

    # The page counts down while it waits, then shows the core running again.
    app.wait_until(lambda: (app.driver.execute_script(
        "return document.querySelector('.reconnect-text')?.textContent") or "").startswith("Reconnecting in "),
        timeout=10, message="the countdown")
    app.wait_until(lambda: count.exists() and count.read_text().strip() == "3", timeout=15,
                   message="the third start")
    app.wait_until(lambda: ok(app, "get_status")["running"], timeout=10, message="running again")
    app.wait_until(lambda: app.driver.execute_script(
        "return document.querySelector('.hero-label').textContent") == "CONNECTED", message="shown running")
    # A run, the first wait, a run, twice the first wait: the back-off, not a loop.
    assert time.monotonic() - started >= 3 * RECONNECT_FIRST_WAIT_S
    assert runs.read_text().splitlines() == [f"client --server {SERVER} --auth-key k"] * 3

    # The running core dies; Disconnect during the wait ends the cycle.
    # (Its keeper's child, not the panel's.)
    app.wait_until(report.exists, message="the running core's report")
    os.kill(json.loads(report.read_text())["pid"], 9)
    wait = app.wait_until(lambda: ok(app, "get_reconnect")["in_secs"], message="a wait")
    ok(app, "stop_vpn")
    assert ok(app, "get_reconnect") == {"in_secs": None, "failure": None}
    # Past the instant the cancelled try was due, no core was started.
    holds_throughout(lambda: count.read_text().strip() == "3", wait + 1, "no try after Disconnect")
    assert ok(app, "get_status")["running"] is False


def test_five_quick_failed_tries_stop_the_reconnection_with_the_reason(launch, bus, home, tmp_path):
    bus.start_watcher()
    bus.start_notification_server()
    # A core whose auth key is refused: it says why on standard error and ends.
    runs = tmp_path / "runs"
    core = tmp_path / "core.sh"
    core.write_text("#!/bin/sh\n"
                    f'echo run >> "{runs}"\n'
                    "echo 'tarno 0.4.1 starting in client mode'\n"
                    "echo 'error: auth key rejected by the server' >&2\n"
                    "exit 1\n")
    core.chmod(0o755)
    env = {**home, **bus.env(), "TARNO_BIN": str(core)}
    app = launch(env)
    ok(app, "set_setting", {"name": "reconnectAutomatically", "value": True})
    ok(app, "start_client", {"server": SERVER, "authKey": "k", "fullTunnel": False})

    # While a try is due, the command line says when, beside the stopped status.
    app.wait_until(lambda: (ok(app, "get_reconnect")["in_secs"] or 0) >= 2, timeout=20, message="a longer wait")
    printed = subprocess.run([os.path.abspath(GUI), "--status"], capture_output=True, text=True, timeout=scaled(30),
                             env={**os.environ, **env})
    status = json.loads(printed.stdout)
    assert printed.returncode == 0 and status["running"] is False
    assert isinstance(status["reconnect_in_secs"], int) and 0 <= status["reconnect_in_secs"] <= LONGEST_WAIT, status

    # The user's start and the tries the cycle allows (each wait twice the one before), then no more.
    text = (f"Reconnection stopped after {RECONNECT_MOST_FAILED_TRIES} failed tries: "
            "exit status 1: error: auth key rejected by the server")
    app.wait_until(lambda: ok(app, "get_reconnect") == {"in_secs": None, "failure": text}, timeout=90,
                   message="the reconnection to stop")
    assert app.wait_until(lambda: text_of(app, ".connection-failure"), message="the Status page's text") == text
    nav(app, "Connect")
    assert app.wait_until(lambda: text_of(app, ".connection-failure"), message="the Connect page's text") == text
    notices = wait_for(lambda: [c for c in notify_calls(bus) if c[4] == text], message="the notification")
    assert len(notices) == 1
    # The text comes once the last try has ended, and no try is due after it.
    assert runs.read_text().splitlines() == ["run"] * (1 + RECONNECT_MOST_FAILED_TRIES)
    assert ok(app, "get_status")["running"] is False

    # Disconnect ends what the pages show.
    ok(app, "stop_vpn")
    app.wait_until(lambda: text_of(app, ".connection-failure") is None, message="the text gone")
    assert ok(app, "get_reconnect") == {"in_secs": None, "failure": None}
