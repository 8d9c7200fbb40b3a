"""One panel per session bus, its command line, and starts into the status
icon; each on a private session bus."""
import json
import os
import re
import subprocess

import sys

import pytest

from app_session import GUI, child_pids
from deadlines import scaled
from session_bus import SessionBus, wait_for
from test_desktop import STOPPED, Tray, core_env, gone, page_shows, start_core

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package"))
from check_installed_window import (MIN_BACKGROUND_SHARE, MIN_CARD_SHARE, PAGE_BACKGROUND,  # noqa: E402
                                    PAGE_CARD, colour_shares)

TITLE = "tarno VPN"
# What --status prints when nothing runs: the status record and no reconnection.
CLI_STOPPED = {**STOPPED, "reconnect_in_secs": None}


@pytest.fixture
def bus(tmp_path):
    bus = SessionBus(str(tmp_path))
    yield bus
    bus.close()


def run_gui(args, env, display=True):
    """Runs the program to its end; returns (exit status, stdout, stderr)."""
    full_env = {**os.environ, "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "DBUS_SESSION_BUS_ADDRESS": "disabled:",
                **env}
    if not display:
        full_env = {k: v for k, v in full_env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = subprocess.run([os.path.abspath(GUI), *args], env=full_env, capture_output=True, text=True,
                            timeout=scaled(60))
    return result.returncode, result.stdout, result.stderr


def windows_titled(title=TITLE):
    """[(window id, mapped)] of the display's windows with this title."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    out = []
    for window_id in re.findall(r"^\s*(0x[0-9a-f]+) \"" + re.escape(title) + "\":", tree, re.MULTILINE):
        info = subprocess.run(["xwininfo", "-id", window_id], capture_output=True, text=True).stdout
        out.append((window_id, "Map State: IsViewable" in info))
    return out


def the_one_window_is_shown():
    windows = windows_titled()
    return len(windows) == 1 and windows[0][1]


class Started:
    """The program started by the test itself (not through WebDriver)."""

    def __init__(self, args, env):
        full_env = {**os.environ, "WEBKIT_DISABLE_DMABUF_RENDERER": "1", **env}
        self.proc = subprocess.Popen([os.path.abspath(GUI), *args], env=full_env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(scaled(10))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def start():
    started = []

    def _start(args, env):
        s = Started(args, env)
        started.append(s)
        return s

    yield _start
    for s in started:
        s.close()


def test_version_help_and_nothing_running_need_no_display(tmp_path):
    status, out, err = run_gui(["--version"], {}, display=False)
    assert (status, out, err) == (0, "tarno-gui 0.1.0\n", "")
    # The version has one home: the project's version in CMakeLists.txt.
    cmake = open(os.path.join(os.path.dirname(__file__), "../../CMakeLists.txt")).read()
    assert re.search(r"project\(tarno-gui VERSION 0\.1\.0 ", cmake)

    status, out, err = run_gui(["--help"], {}, display=False)
    assert status == 0 and err == ""
    for option in ("--hidden", "--disconnect", "--status", "--version"):
        assert option in out
    assert "--automation" not in out

    bus = SessionBus(str(tmp_path))
    try:
        for env in ({}, bus.env()):  # no session bus, and a bus where no panel runs
            assert run_gui(["--status"], env, display=False)[:2] == (0, json.dumps(CLI_STOPPED, separators=(",", ":")) + "\n")
            assert run_gui(["--disconnect"], env, display=False)[:2] == (0, "tarno-gui is not running\n")
    finally:
        bus.close()


def test_a_second_start_shows_the_one_panel_which_answers_the_command_line(launch, bus, tmp_path):
    env = {**core_env(tmp_path, HANG="1"), **bus.env(), "XDG_CONFIG_HOME": str(tmp_path / "config")}
    app = launch(env)
    wait_for(the_one_window_is_shown, message="the window")

    status, out, _ = run_gui(["--status"], env)
    assert (status, json.loads(out)) == (0, CLI_STOPPED)
    pid = start_core(app, tmp_path)
    status, out, _ = run_gui(["--status"], env)
    assert status == 0 and json.loads(out)["running"] and json.loads(out)["mode"] == "client"

    # A second start raises the panel that runs and exits at once.
    assert run_gui([], env)[0] == 0
    assert the_one_window_is_shown(), windows_titled()
    assert app.invoke("get_status")[1]["running"]

    app.driver.execute_async_script("""
        const done = arguments[0];
        window.seenStatus = [];
        window.bridge.listen('vpn-status', (e) => window.seenStatus.push(e.payload)).then(() => done());""")
    assert run_gui(["--disconnect"], env)[:2] == (0, "")
    assert gone(pid)
    assert app.driver.execute_script("return window.seenStatus") == [STOPPED]
    page_shows(app, "DISCONNECTED")
    status, out, _ = run_gui(["--status"], env)
    assert (status, json.loads(out)) == (0, CLI_STOPPED)
    # Nothing to stop is no failure.
    assert run_gui(["--disconnect"], env)[:2] == (0, "")


def activate_on_the_desktop(bus):
    """What a desktop does to bring up a running application it knows by its id."""
    bus.call("dev.tarno.gui", "/dev/tarno/gui", "org.freedesktop.Application", "Activate", ({},), "(a{sv})")


@pytest.mark.parametrize("shown_by", ["second start", "desktop activation"])
def test_hidden_start_shows_only_the_status_icon_until_shown(start, bus, tmp_path, shown_by):
    bus.start_watcher()
    env = {**core_env(tmp_path), **bus.env()}
    panel = start(["--hidden"], env)
    tray = Tray(bus)
    assert tray.props()["Status"] == "Active"
    # The window would have been shown before the icon registered.
    assert not any(mapped for _, mapped in windows_titled()), windows_titled()
    assert panel.proc.poll() is None
    # No web view yet, so no WebKit process.
    assert child_pids(panel.proc.pid, "WebKitWebProcess") == []

    if shown_by == "second start":
        assert run_gui([], env)[0] == 0
    else:
        activate_on_the_desktop(bus)
    wait_for(the_one_window_is_shown, message="the window shown")
    # The page, made as the window first shows, is drawn in it.
    xid = int(windows_titled()[0][0], 16)
    wait_for(lambda: (lambda shares: shares[0] >= MIN_BACKGROUND_SHARE and shares[1] >= MIN_CARD_SHARE)(
        colour_shares(xid, [PAGE_BACKGROUND, PAGE_CARD])), timeout=30, message="the page in the window")


def test_hidden_start_without_a_tray_shows_the_window(start, bus, tmp_path):
    env = {**core_env(tmp_path), **bus.env()}
    start(["--hidden"], env)
    wait_for(the_one_window_is_shown, message="the window shown")
