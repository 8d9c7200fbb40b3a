"""The status icon, its menu and the notification of a dropped tunnel, on a
private session bus; and the program without any desktop."""
import json
import os
import re
import signal

import pytest
from gi.repository import GLib

from app_session import FAKE_TARNO, GUI
from page_helpers import text_of
from session_bus import SessionBus, wait_for

STOPPED = {"running": False, "mode": None, "uptime_secs": 0}
CLIENT = {"server": "10.0.0.1:51820", "authKey": "k", "fullTunnel": False}
SERVER = {"listen": "0.0.0.0:51820", "tunIp": "10.77.0.1/24", "keysFile": "/nonexistent", "nat": False}
WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher")
NOTIFICATIONS = ("org.freedesktop.Notifications", "/org/freedesktop/Notifications")


@pytest.fixture
def bus(tmp_path):
    bus = SessionBus(str(tmp_path))
    yield bus
    bus.close()


@pytest.fixture
def gui(tmp_path):
    """The program behind a wrapper that records its standard error and exit status."""
    class Wrapped:
        path = tmp_path / "gui.sh"
        stderr = tmp_path / "gui.stderr"
        status = tmp_path / "gui.status"

        def stderr_lines(self):
            return self.stderr.read_text().splitlines()

    w = Wrapped()
    # The status file appears whole (renamed into place), never half-written.
    w.path.write_text(f'#!/bin/sh\n"{os.path.abspath(GUI)}" "$@" 2>"{w.stderr}"\n'
                      f'echo $? > "{w.status}.part" && mv "{w.status}.part" "{w.status}"\n')
    w.path.chmod(0o755)
    return w


def core_env(tmp_path, **knobs):
    env = {"TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_REPORT": str(tmp_path / "report.json"),
           # No accessibility bus is on the private bus.
           "NO_AT_BRIDGE": "1"}
    env.update({f"FAKE_TARNO_{k}": v for k, v in knobs.items()})
    return env


def start_core(app, tmp_path, command="start_client", args=CLIENT):
    """Starts a core through the page's bridge; returns its pid."""
    report = tmp_path / "report.json"
    report.unlink(missing_ok=True)
    assert app.invoke(command, args) == (True, None)
    app.wait_until(report.exists, message="the core's report")
    return json.loads(report.read_text())["pid"]


def gone(pid):
    return not os.path.exists(f"/proc/{pid}")


def page_shows(app, label):
    app.wait_until(lambda: text_of(app, ".hero-label") == label, timeout=15, message=label)


class Tray:
    """The program's status icon as a tray host sees it over D-Bus."""

    def __init__(self, bus):
        self.bus = bus
        items = wait_for(lambda: bus.properties(*WATCHER)["RegisteredStatusNotifierItems"],
                         message="the status icon's registration")
        assert len(items) == 1
        self.name, _, path = items[0].partition("/")
        self.path = "/" + path

    def props(self):
        return self.bus.properties(self.name, self.path, "org.kde.StatusNotifierItem")

    def menu(self):
        """[(id, label, enabled)] of the menu's items, separators left out."""
        _, (_, _, children) = self.bus.call(self.name, self.props()["Menu"], "com.canonical.dbusmenu",
                                            "GetLayout", (0, -1, []), "(iias)")
        return [(i, p.get("label"), p.get("enabled", True)) for i, p, _ in children
                if p.get("type") != "separator"]

    def shows(self, status_line):
        """True once title, icon and menu all show `status_line`."""
        props, menu = self.props(), self.menu()
        connected = status_line != "Disconnected"
        return (props["Title"] == f"tarno VPN: {status_line}"
                and props["IconName"] == ("tarno-gui-connected" if connected else "tarno-gui-disconnected")
                and menu[0][1:] == (status_line, False)
                and self.item("Disconnect")[2] == connected)

    def item(self, label):
        return next(entry for entry in self.menu() if entry[1] == label)

    def click(self, label):
        item_id = self.item(label)[0]
        self.bus.call(self.name, self.props()["Menu"], "com.canonical.dbusmenu", "Event",
                      (item_id, "clicked", GLib.Variant("i", 0), 0), "(isvu)")


def test_status_icon_follows_the_status_and_disconnects(launch, bus, tmp_path):
    bus.start_watcher()
    app = launch({**core_env(tmp_path, HANG="1"), **bus.env()})
    tray = Tray(bus)

    props = tray.props()
    assert props["Status"] == "Active"
    for icon in ("tarno-gui-connected", "tarno-gui-disconnected"):
        assert os.path.isfile(os.path.join(props["IconThemePath"], icon + ".png"))
    assert [label for _, label, _ in tray.menu()] == ["Disconnected", "Show tarno VPN", "Disconnect", "Quit"]
    assert tray.shows("Disconnected")

    app.driver.execute_async_script("""
        const done = arguments[0];
        window.seenStatus = [];
        window.bridge.listen('vpn-status', (e) => window.seenStatus.push(e.payload)).then(() => done());""")
    pid = start_core(app, tmp_path)
    wait_for(lambda: tray.shows("Connected as client"), message="the client status on the icon")
    page_shows(app, "CONNECTED")

    tray.click("Disconnect")
    app.wait_until(lambda: app.driver.execute_script("return window.seenStatus").pop() == STOPPED,
                   message="the stopped status event on the page")
    assert gone(pid)
    page_shows(app, "DISCONNECTED")
    assert app.invoke("get_status") == (True, STOPPED)
    wait_for(lambda: tray.shows("Disconnected"), message="the stopped status on the icon")

    # The page's own start and stop move the icon too.
    start_core(app, tmp_path, "start_server", SERVER)
    wait_for(lambda: tray.shows("Connected as server"), message="the server status on the icon")
    assert app.invoke("stop_vpn") == (True, None)
    wait_for(lambda: tray.shows("Disconnected"), message="the stopped status on the icon")


def test_quit_in_the_menu_exits_0_and_leaves_the_core_running(launch, bus, gui, tmp_path):
    bus.start_watcher()
    app = launch({**core_env(tmp_path, HANG="1"), **bus.env()}, gui=str(gui.path))
    tray = Tray(bus)
    pid = start_core(app, tmp_path)
    try:
        wait_for(lambda: tray.shows("Connected as client"), message="the client status on the icon")
        tray.click("Quit")
        app.wait_until(gui.status.exists, timeout=20, message="the program to exit")
        assert gui.status.read_text().strip() == "0"
        assert not gone(pid)
    finally:
        os.kill(pid, signal.SIGKILL)


def notify_calls(bus):
    calls = bus.call(*NOTIFICATIONS, "org.freedesktop.DBus.Mock", "GetCalls")[0]
    return [args for _, method, args in calls if method == "Notify"]


@pytest.mark.parametrize("ending,body", [
    ("exit", "The client core stopped by itself (exit status 3)."),
    ("signal", "The client core stopped by itself (killed by signal 9)."),
])
def test_notification_when_the_core_ends_by_itself(launch, bus, tmp_path, ending, body):
    bus.start_notification_server()
    gate = tmp_path / "gate"
    knobs = {"AWAIT": str(gate), "EXIT": "3"} if ending == "exit" else {"HANG": "1"}
    app = launch({**core_env(tmp_path, **knobs), **bus.env()})

    # A stop the user asked for is told of by no notification.
    start_core(app, tmp_path)
    assert app.invoke("stop_vpn") == (True, None)

    pid = start_core(app, tmp_path)
    if ending == "exit":
        gate.touch()
    else:
        os.kill(pid, signal.SIGKILL)
    calls = wait_for(lambda: notify_calls(bus), message="a notification")
    page_shows(app, "DISCONNECTED")

    assert len(calls) == 1
    app_name, _, icon, summary, text, _, hints, _ = calls[0]
    assert (app_name, summary, text) == ("tarno VPN", "tarno VPN disconnected", body)
    assert os.path.basename(icon) == "tarno-gui-disconnected.png" and os.path.isfile(icon)
    assert hints.get("category") == "network.disconnected"


def about_the_desktop(lines):
    pattern = re.compile(r"d-?bus|session bus|appindicator|dbusmenu|status ?notifier|notif|tray|status icon",
                         re.IGNORECASE)
    return [line for line in lines if pattern.search(line)]


@pytest.mark.parametrize("desktop,line", [
    ("no session bus", "tarno-gui: no D-Bus session bus, so no status icon and no desktop notifications"),
    ("a bus without tray or notification server", "tarno-gui: no desktop notification ("),
])
def test_without_a_desktop_the_program_works_and_says_so_once(launch, bus, gui, tmp_path, desktop, line):
    # "disabled:" is no address D-Bus can use, so nothing is started in its place.
    bus_env = {"DBUS_SESSION_BUS_ADDRESS": "disabled:"} if desktop == "no session bus" else bus.env()
    gate = tmp_path / "gate"
    app = launch({**core_env(tmp_path, AWAIT=str(gate), EXIT="3"), **bus_env}, gui=str(gui.path))

    assert app.invoke("get_status") == (True, STOPPED)
    start_core(app, tmp_path)
    page_shows(app, "CONNECTED")
    gate.touch()  # the core ends by itself, which the page hears at once
    page_shows(app, "DISCONNECTED")
    ok, status = app.invoke("get_status")
    # It ended at once: the status says why, beside the stopped fields.
    assert ok and status.pop("early_end").startswith("The core ended after ") and status == STOPPED, status
    assert app.invoke("stop_vpn") == (True, None)

    app.driver.close()
    app.wait_until(gui.status.exists, timeout=20, message="the program to exit")
    assert gui.status.read_text().strip() == "0"
    about = about_the_desktop(gui.stderr_lines())
    assert len(about) == 1 and about[0].startswith(line), gui.stderr_lines()
