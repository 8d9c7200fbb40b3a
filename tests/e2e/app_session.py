"""Starts the real program under WebKitWebDriver and hands back a session.

The program must be a build configured with -DENABLE_AUTOMATION=ON; it is
started with --automation by the driver. Environment: TARNO_GUI (the
program), FAKE_TARNO (the stand-in core).
"""
import contextlib
import os
import socket
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.options import ArgOptions
from selenium.webdriver.remote.file_detector import UselessFileDetector

from deadlines import scaled

GUI = os.environ.get("TARNO_GUI", "build/test/backend/tarno-gui")
FAKE_TARNO = os.environ.get("FAKE_TARNO", "build/test/tests/fake-tarno")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_for_port(port, proc, limit=20.0, what="WebKitWebDriver"):
    deadline = time.monotonic() + scaled(limit)
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited early")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 0.2):
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not start")


def short_private_dir():
    """A folder of the test's own (mode 0700) with a short path: a keeper's
    socket inside stays within the 108 bytes a socket's name may take, where
    a path under the test's temporary folder would make the program fall
    back to a folder that every test shares."""
    return tempfile.mkdtemp(prefix="te-", dir="/tmp")


def _full_env(env):
    full_env = dict(os.environ)
    full_env.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
    # One instance per session bus: without a bus of the test's own, each
    # program is its own instance, as a bus found by autolaunch (shared by
    # every program on the display) would make them one.
    full_env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    # A runtime directory of its own unless the test shares one: a program
    # takes over any core that a keeper in its runtime directory holds.
    full_env["XDG_RUNTIME_DIR"] = short_private_dir()
    # Settings of its own too unless the test shares them: a remembered
    # connection would fill another test's Connect page, and the machine's
    # own settings stay untouched.
    full_env["XDG_CONFIG_HOME"] = tempfile.mkdtemp(prefix="tarno-e2e-config-")
    full_env.update(env or {})
    # The keepers' fallback folder (no usable runtime directory) lies in
    # TMPDIR: one per runtime directory, so no test meets another's core.
    if "TMPDIR" not in (env or {}):
        full_env["TMPDIR"] = full_env["XDG_RUNTIME_DIR"] or short_private_dir()
    return full_env


def _new_session(driver_port, browser_options):
    options = ArgOptions()
    options.set_capability("browserName", "tarno")
    options.set_capability("webkitgtk:browserOptions", browser_options)
    driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{driver_port}", options=options)
    # Typed paths are text, never files to upload.
    driver.file_detector = UselessFileDetector()
    # Scripts that wait (a bridge call, an audit) get the one scaled deadline.
    driver.set_script_timeout(scaled(60))
    return driver


def _children(pid):
    """Pids of the direct children of `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            # The name in parentheses may hold blanks; the parent follows it.
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                out.append(int(entry))
    return out


def _program_name(pid):
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return os.path.basename(f.read().split(b"\0", 1)[0].decode(errors="replace"))
    return ""


def child_pids(pid, name):
    """Pids of the direct children of `pid` whose program is named `name`."""
    return [c for c in _children(pid) if _program_name(c) == name]


class App:
    """A running program driven through WebDriver, plus bridge helpers."""

    def __init__(self, driver, driver_proc, gui=GUI, program=None, target=None, driver_port=None):
        self.driver = driver
        self._driver_proc = driver_proc
        self._gui_name = os.path.basename(gui)
        self._program = program
        self._target = target
        self._driver_port = driver_port

    def reconnect(self):
        """A new session on the program started by start_attached_app."""
        if self.driver is not None:
            with contextlib.suppress(Exception):
                self.driver.quit()
        self.driver = _new_session(self._driver_port, {"targetAddress": self._target})
        self.wait_for_page()

    def program_pid(self):
        """Pid of the program."""
        if self._program is not None:
            return self._program.pid
        pids = child_pids(self._driver_proc.pid, self._gui_name)
        if not pids:
            # A wrapper script in between: look one level further down.
            for c in _children(self._driver_proc.pid):
                pids += child_pids(c, os.path.basename(os.path.abspath(GUI)))
        if not pids:
            raise AssertionError("the program is not running")
        return pids[0]

    def web_process_pids(self):
        """Pids of the program's web processes."""
        return child_pids(self.program_pid(), "WebKitWebProcess")

    def invoke(self, command, args=None, raw=None):
        """Calls a command through window.bridge; returns (ok, value)."""
        script = """
            const [command, args, raw, done] = arguments;
            const body = raw === null ? args : new Uint8Array(raw);
            window.bridge.invoke(command, body).then(
              (v) => done([true, v === undefined ? null : v]),
              (e) => done([false, e]));
        """
        ok, value = self.driver.execute_async_script(script, command, args if args is not None else {}, raw)
        return ok, value

    def wait_until(self, predicate, timeout=10.0, message="condition"):
        deadline = time.monotonic() + scaled(timeout)
        last_error = None
        while time.monotonic() < deadline:
            try:
                result = predicate()
                if result:
                    return result
            except WebDriverException as e:  # element not there yet
                last_error = e
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {message}: {last_error}")

    def wait_for_page(self):
        self.wait_until(lambda: self.driver.execute_script("return !!document.querySelector('.app-layout')"),
                        message="the root view")

    def close(self):
        with contextlib.suppress(Exception):
            self.driver.quit()
        for proc in (self._driver_proc, self._program):
            if proc is None:
                continue
            proc.terminate()
            try:
                proc.wait(scaled(5))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def start_app(env=None, gui=GUI):
    """Starts the program with `env` added to this environment; returns an App."""
    port = _free_port()
    proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=_full_env(env),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        _wait_for_port(port, proc)
        driver = _new_session(port, {"binary": os.path.abspath(gui), "args": ["--automation"]})
    except Exception:
        proc.kill()
        raise
    app = App(driver, proc, gui)
    app.wait_for_page()
    return app


def start_attached_app(env=None, gui=GUI, own_group=False):
    """Starts the program itself, with the remote inspector on a free port, and
    attaches the driver to it. The driver ends a session whose page has
    crashed; app.reconnect() then attaches a new one to the same program.
    With own_group the program leads a process group of its own, as a shell
    starts it in a terminal."""
    inspector = _free_port()
    full_env = _full_env(env)
    full_env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{inspector}"
    program = subprocess.Popen([os.path.abspath(gui), "--automation"], env=full_env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               process_group=0 if own_group else None)
    port = _free_port()
    proc = None
    try:
        _wait_for_port(inspector, program, what="the program")
        proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=full_env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _wait_for_port(port, proc)
        app = App(None, proc, gui, program=program, target=f"127.0.0.1:{inspector}", driver_port=port)
        app.reconnect()
    except Exception:
        for p in (proc, program):
            if p is not None:
                p.kill()
        raise
    return app
