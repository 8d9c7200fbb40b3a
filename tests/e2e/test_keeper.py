"""A core outlives its panel: a keeper reads its output, and the next panel
takes the core over (status, uptime, kept lines, Disconnect)."""
import contextlib
import json
import os
import pwd
import signal
import socket
import threading
import time

import pytest
from selenium.webdriver.common.by import By

from app_session import FAKE_TARNO, GUI
from page_helpers import nav

CLIENT = {"server": "10.0.0.1:51820", "authKey": "k", "fullTunnel": False}
APP_ID = "dev.tarno.gui"
TICK_S = 0.1


def keepers_of(core_pid):
    """Pids of the keepers holding core `core_pid`."""
    wanted = f"--pid\0{core_pid}\0".encode()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
            if b"tarno-gui-keeper" in cmdline and wanted in cmdline:
                out.append(int(entry))
    return out


def running(pid):
    """Alive and not a zombie waiting for its parent."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(predicate, timeout=10.0, message="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {message}")


@pytest.fixture
def runtime_dir(tmp_path):
    path = tmp_path / "run"
    path.mkdir(mode=0o700)
    return path


@pytest.fixture
def core_env(tmp_path, runtime_dir):
    return {"TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_TICK_MS": str(int(TICK_S * 1000)),
            "FAKE_TARNO_REPORT": str(tmp_path / "report.json"), "XDG_RUNTIME_DIR": str(runtime_dir)}


@pytest.fixture
def kept_core(launch, tmp_path, core_env):
    """A ticking core started by a panel whose window was then closed (exit
    status 0): its pid, the moments it started and the panel ended."""
    status_file = tmp_path / "status"
    wrapper = tmp_path / "gui.sh"
    wrapper.write_text(f'#!/bin/sh\n"{os.path.abspath(GUI)}" "$@"\n'
                       f'echo $? > "{status_file}.part" && mv "{status_file}.part" "{status_file}"\n')
    wrapper.chmod(0o755)
    first = launch(core_env, gui=str(wrapper))
    assert first.invoke("start_client", CLIENT) == (True, None)
    started = time.monotonic()
    report = tmp_path / "report.json"
    first.wait_until(report.exists, message="the core's report")
    core = json.loads(report.read_text())["pid"]
    try:
        wait_for(lambda: len(keepers_of(core)) == 1, message="the core's keeper")
        first.driver.close()
        first.wait_until(status_file.exists, timeout=20, message="the program to exit")
        assert status_file.read_text().strip() == "0"
        yield core, started, time.monotonic()
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(core, signal.SIGKILL)
    wait_for(lambda: not keepers_of(core), message="the keeper to end with its core")


def log_texts(app):
    nav(app, "Logs")
    return app.driver.execute_script("""
        return [...document.querySelectorAll('.log-line')].map(
          (l) => l.textContent.slice(l.querySelector('.log-num').textContent.length));""")


def test_a_core_outlives_its_panel_and_the_next_panel_takes_it_over(launch, kept_core, core_env):
    core, started, closed = kept_core
    time.sleep(10)
    assert running(core), "the core died once its panel had gone"

    second = launch(core_env)
    ok, status = second.invoke("get_status")
    assert ok and status["running"] and status["mode"] == "client"
    elapsed = time.monotonic() - started
    assert elapsed - 2 <= status["uptime_secs"] <= elapsed + 1, "the uptime counts from the start"

    # Lines written while no panel was open are shown, and new ones follow.
    written_after_close = int((closed - started) / TICK_S) + 20
    second.wait_until(lambda: f"[OUT] tick {written_after_close}" in log_texts(second),
                      message=f"tick {written_after_close}, written while no panel was open")
    newest = max(int(t.rsplit(" ", 1)[1]) for t in log_texts(second) if t.startswith("[OUT] tick "))
    second.wait_until(lambda: f"[OUT] tick {newest + 5}" in log_texts(second),
                      message="the core's new lines")
    wait_for(lambda: len(keepers_of(core)) == 1, message="the new panel's keeper")

    assert second.invoke("stop_vpn") == (True, None)
    assert not running(core)
    wait_for(lambda: not keepers_of(core), message="no keeper left behind")
    assert second.invoke("get_status")[1]["running"] is False


def foreign_listener(path):
    """As root: a listening socket at `path` owned by another user (bound as
    root, then listening as nobody, whose id the kernel records). Returns
    the pid of the process holding it."""
    nobody = pwd.getpwnam("nobody").pw_uid
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(str(path))
            os.setgid(nobody)
            os.setuid(nobody)
            s.listen(4)
            os.write(ready_w, b"r")
            while True:
                conn, _ = s.accept()
                with contextlib.suppress(OSError):
                    conn.sendall(b"\0\0\0\0")
                conn.close()
        finally:
            os._exit(1)
    os.close(ready_w)
    assert os.read(ready_r, 1) == b"r"
    os.close(ready_r)
    return pid


def test_of_two_panels_one_takes_the_core_stale_and_foreign_sockets_aside(
        launch, kept_core, core_env, runtime_dir):
    core, _, _ = kept_core
    sockets = runtime_dir / APP_ID
    stale = sockets / "keeper-999999.sock"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(str(stale))  # nobody listens: its keeper is gone
    foreign = None
    if os.geteuid() == 0:
        foreign = foreign_listener(sockets / "keeper-1.sock")
    try:
        panels = []
        threads = [threading.Thread(target=lambda: panels.append(launch(core_env))) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(panels) == 2
        statuses = [p.invoke("get_status")[1] for p in panels]
        assert sorted(s["running"] for s in statuses) == [False, True], statuses
        owner = panels[[s["running"] for s in statuses].index(True)]
        assert not stale.exists()
        if foreign is not None:
            assert (sockets / "keeper-1.sock").exists(), "another user's socket is left alone"

        # A taken core that ends by itself is noticed; its keeper goes too.
        os.kill(core, signal.SIGKILL)
        owner.wait_until(lambda: owner.invoke("get_status")[1]["running"] is False, timeout=5,
                         message="the taken core's end")
        wait_for(lambda: not keepers_of(core), message="the keeper to end")
    finally:
        if foreign is not None:
            os.kill(foreign, signal.SIGKILL)
            os.waitpid(foreign, 0)


def test_without_a_runtime_directory_the_core_is_still_kept(launch, tmp_path, core_env):
    stderr = tmp_path / "gui.stderr"
    wrapper = tmp_path / "gui.sh"
    wrapper.write_text(f'#!/bin/sh\nexec "{os.path.abspath(GUI)}" "$@" 2>"{stderr}"\n')
    wrapper.chmod(0o755)
    app = launch(dict(core_env, XDG_RUNTIME_DIR=""), gui=str(wrapper))
    assert app.invoke("start_client", CLIENT) == (True, None)
    report = tmp_path / "report.json"
    app.wait_until(report.exists, message="the core's report")
    core = json.loads(report.read_text())["pid"]
    try:
        wait_for(lambda: len(keepers_of(core)) == 1, message="the core's keeper")
        app.driver.close()
        time.sleep(2)
        assert running(core)
        said = [line for line in stderr.read_text().splitlines() if "XDG_RUNTIME_DIR" in line]
        assert said == ["tarno-gui: a core left running is kept but cannot be taken over: "
                        "XDG_RUNTIME_DIR is not set"]
    finally:
        os.kill(core, signal.SIGKILL)
    wait_for(lambda: not keepers_of(core), message="the keeper to end with its core")
