"""A start into the status icon makes no web view, and so starts no WebKit
process, until the window is first shown. The icon, the core and the command
line work meanwhile, and the page made at the first Show catches up with all
of it. Each test on a private session bus with a status-icon host."""
import json
import os
import socket
import subprocess

import pytest

from app_session import GUI, App, _free_port, _full_env, _wait_for_port, child_pids
from page_helpers import nav
from session_bus import SessionBus, wait_for
from test_command_line import run_gui, the_one_window_is_shown
from test_desktop import STOPPED, Tray, core_env, gone, page_shows
from deadlines import scaled

APP_ID = "dev.tarno.gui"
# Remembered with "Connect at start" on: a server needs no auth key from the keyring.
CONNECTION = {"mode": "server", "listen": "0.0.0.0:51820", "tunIp": "10.77.0.1/24",
              "keysFile": "/nonexistent", "nat": False}
CORE_SAYS = ["listening on 0.0.0.0:51820", "peer 10.77.0.2 joined"]
WEB_PROCESSES = ("WebKitWebProcess", "WebKitNetworkProcess")


@pytest.fixture
def bus(tmp_path):
    bus = SessionBus(str(tmp_path))
    bus.start_watcher()
    yield bus
    bus.close()


class HiddenPanel:
    """The program started by the test with --hidden, the remote inspector on
    a port of its own; attach() drives its page once it has one."""

    def __init__(self, env, stderr_path):
        self.inspector = _free_port()
        self.env = _full_env(env)
        self.env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{self.inspector}"
        with open(stderr_path, "w") as stderr:
            self.proc = subprocess.Popen([os.path.abspath(GUI), "--hidden", "--automation"], env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=stderr)
        self.app = None

    def web_processes(self):
        return [p for name in WEB_PROCESSES for p in child_pids(self.proc.pid, name)]

    def inspector_open(self):
        try:
            with socket.create_connection(("127.0.0.1", self.inspector), 0.2):
                return True
        except OSError:
            return False

    def attach(self):
        """Attaches WebDriver to the page, which exists once the window was shown."""
        _wait_for_port(self.inspector, self.proc, what="the program's inspector")
        port = _free_port()
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.app = App(None, driver, GUI, program=self.proc, target=f"127.0.0.1:{self.inspector}",
                       driver_port=port)
        _wait_for_port(port, driver)
        self.app.reconnect()
        return self.app

    def close(self):
        if self.app is not None:
            self.app.close()
            return
        self.proc.terminate()
        try:
            self.proc.wait(scaled(10))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def hidden_panel(bus, tmp_path):
    """A panel started hidden with "Connect at start" on; its core says
    CORE_SAYS and runs on. Returns (panel, tray, core pid, env)."""
    config = tmp_path / "config"
    (config / APP_ID).mkdir(parents=True)
    (config / APP_ID / "settings.json").write_text(json.dumps({"connectAtStart": True, "connection": CONNECTION}))
    env = {**core_env(tmp_path, HANG="1", STDOUT="".join(line + "\\n" for line in CORE_SAYS)), **bus.env(),
           "XDG_CONFIG_HOME": str(config)}
    panel = HiddenPanel(env, tmp_path / "gui.stderr")
    report = tmp_path / "report.json"
    try:
        tray = Tray(bus)
        wait_for(lambda: tray.shows("Connected as server"), message="the core connected at start")
        wait_for(report.exists, message="the core's report")
        yield panel, tray, json.loads(report.read_text())["pid"], env
    finally:
        panel.close()
        if report.exists():
            pid = json.loads(report.read_text())["pid"]
            if not gone(pid):
                os.kill(pid, 9)


def log_lines(app):
    return app.driver.execute_script(
        "return [...document.querySelectorAll('.log-line')].map((r) => r.childNodes[1].textContent);")


def test_show_makes_the_page_which_catches_up_with_the_core_connected_while_hidden(hidden_panel):
    panel, tray, _, _ = hidden_panel
    # Everything a shown start would have made by now, a hidden one has not.
    assert panel.web_processes() == []
    assert not panel.inspector_open()

    tray.click("Show tarno VPN")
    wait_for(the_one_window_is_shown, message="the window shown")
    app = panel.attach()
    assert app.driver.title == "tarno VPN"
    page_shows(app, "CONNECTED")
    assert app.invoke("get_status")[1]["mode"] == "server"
    # The lines the core wrote while there was no page, held for it.
    nav(app, "Logs")
    app.wait_until(lambda: log_lines(app) == ["[OUT] " + line for line in CORE_SAYS], timeout=15,
                   message=f"the held lines, got {log_lines(app)}")
    assert len(panel.web_processes()) >= 1


def test_the_icon_and_the_command_line_act_on_the_core_while_hidden(hidden_panel):
    panel, tray, pid, env = hidden_panel
    status, out, _ = run_gui(["--status"], env)
    assert status == 0 and json.loads(out)["running"] and json.loads(out)["mode"] == "server"

    tray.click("Disconnect")
    wait_for(lambda: gone(pid), message="the core stopped")
    wait_for(lambda: tray.shows("Disconnected"), message="the stopped status on the icon")
    stopped = {**STOPPED, "reconnect_in_secs": None}
    assert run_gui(["--status"], env)[:2] == (0, json.dumps(stopped, separators=(",", ":")) + "\n")
    assert panel.proc.poll() is None
    assert panel.web_processes() == []
