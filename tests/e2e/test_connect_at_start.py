"""Connect at start in the real window: the core's first lines reach the
Logs page, and a start that fails, or a keyring that does not keep the auth
key, is said on the page the user looks at."""
import os
import subprocess

from app_session import FAKE_TARNO
from page_helpers import nav, text_of
from session_bus import wait_for
from test_keeper import log_texts
from test_reconnect import AUTH_KEY, SECRETS, SERVER, bus, home, ok, switch  # noqa: F401 (fixtures)

SERVER_ARGS = {"listen": "0.0.0.0:51820", "tunIp": "10.77.0.1/24", "keysFile": "/srv/keys", "nat": False}


def remember_a_server_start(launch, env):
    """A first panel that switches Connect at start on and starts a server,
    which the settings then remember."""
    app = launch(env)
    ok(app, "set_setting", {"name": "connectAtStart", "value": True})
    ok(app, "start_server", SERVER_ARGS)
    ok(app, "stop_vpn")
    app.close()


def test_the_cores_first_lines_are_on_the_logs_page(launch, home, tmp_path):  # noqa: F811
    knobs = tmp_path / "knobs"
    knobs.write_text("FAKE_TARNO_HANG=1\n")
    env = {**home, "TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_ENV_FILE": str(knobs)}
    remember_a_server_start(launch, env)

    # Written at once, long before the page listens.
    knobs.write_text("FAKE_TARNO_STDOUT=first line\\nsecond line\\n\nFAKE_TARNO_HANG=1\n")
    app = launch(env)
    app.wait_until(lambda: ok(app, "get_status")["running"], message="the core started at start")
    app.wait_until(lambda: len(log_texts(app)) >= 2, message="the core's lines")
    assert log_texts(app)[:2] == ["[OUT] first line", "[OUT] second line"]
    ok(app, "stop_vpn")


def test_a_failed_connect_at_start_is_on_the_status_and_connect_pages(launch, home, tmp_path):  # noqa: F811
    env = {**home, "TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_HANG": "1"}
    remember_a_server_start(launch, env)

    missing = str(tmp_path / "no-such-core")
    app = launch({**env, "TARNO_BIN": missing})
    text = f"Connect at start failed: Failed to start tarno ({missing}): No such file or directory (os error 2)"
    assert app.wait_until(lambda: text_of(app, ".connection-failure"), message="the Status page's text") == text
    nav(app, "Connect")
    assert app.wait_until(lambda: text_of(app, ".connection-failure"), message="the Connect page's text") == text


def start_locked_keyring(bus, home):  # noqa: F811
    """gnome-keyring-daemon never unlocked, as on a fresh login: it answers but
    keeps nothing (its login collection does not exist)."""
    proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--components=secrets"],
                            env={**os.environ, **home, **bus.env()}, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus._helpers.append(proc)  # ended with the bus
    wait_for(lambda: proc.poll() is not None or bus.has_owner(SECRETS), message="the Secret Service")
    assert proc.poll() is None, "gnome-keyring-daemon exited"


def test_a_keyring_that_keeps_nothing_is_said_on_the_settings_page(launch, bus, home):  # noqa: F811
    bus.start_watcher()
    start_locked_keyring(bus, home)
    env = {**home, **bus.env(), "TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_HANG": "1"}
    app = launch(env)
    ok(app, "set_setting", {"name": "rememberAuthKey", "value": True})
    ok(app, "set_setting", {"name": "connectAtStart", "value": True})
    ok(app, "start_client", {"server": SERVER, "authKey": "tarno-key", "fullTunnel": False})
    ok(app, "stop_vpn")
    nav(app, "Settings")
    reason = app.wait_until(lambda: text_of(app, ".keyring-failure"), message="the keyring's failure")
    assert reason.startswith("cannot keep the auth key: "), reason
    app.close()

    # The next start has no key to connect with, and says so.
    app = launch(env)
    text = f"Connect at start failed: no auth key is kept for {SERVER}"
    assert app.wait_until(lambda: text_of(app, ".connection-failure"), message="the Status page's text") == text
    assert ok(app, "get_status")["running"] is False


def test_a_keyring_locked_since_it_was_loaded_is_said_locked(launch, bus, home):  # noqa: F811
    """A kept key, then the daemon started again without unlocking (as after
    an automatic login): it answers searches as if it held nothing. Connect
    at start and the Settings page say it is locked; the switch stays on."""
    bus.start_watcher()
    unlocked = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                env={**os.environ, **home, **bus.env()}, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    unlocked.stdin.write(b"test-password")
    unlocked.stdin.close()
    bus._helpers.append(unlocked)
    wait_for(lambda: unlocked.poll() is not None or bus.has_owner(SECRETS), message="the Secret Service")
    env = {**home, **bus.env(), "TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_HANG": "1"}
    app = launch(env)
    ok(app, "set_setting", {"name": "rememberAuthKey", "value": True})
    ok(app, "set_setting", {"name": "connectAtStart", "value": True})
    ok(app, "start_client", {"server": SERVER, "authKey": AUTH_KEY, "fullTunnel": False})
    ok(app, "stop_vpn")
    app.wait_until(lambda: ok(app, "get_auth_key", {"server": SERVER}) == AUTH_KEY, message="the key kept")
    app.close()
    unlocked.terminate()
    unlocked.wait(timeout=30)
    wait_for(lambda: not bus.has_owner(SECRETS), message="the Secret Service gone")

    start_locked_keyring(bus, home)
    app = launch(env)
    locked = "The keyring is locked: "
    text = app.wait_until(lambda: text_of(app, ".connection-failure"), message="the Status page's text")
    assert text.startswith("Connect at start failed: " + locked), text
    assert ok(app, "get_status")["running"] is False

    nav(app, "Settings")
    app.wait_until(lambda: switch(app, "Remember the auth key") == [True, False], message="the switch, on")
    app.driver.execute_script("""
        for (const row of document.querySelectorAll('.toggle-row'))
          if (row.querySelector('.toggle-label').textContent === arguments[0]) row.querySelector('input').click();""",
                              "Remember the auth key")
    error = app.wait_until(lambda: text_of(app, ".page > .error-msg"), message="the switch-off's failure")
    assert error.startswith(locked), error
    assert switch(app, "Remember the auth key")[0] is True
    assert ok(app, "get_settings")["rememberAuthKey"] is True
