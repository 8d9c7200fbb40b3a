"""A core outlives its panel: a keeper reads its output, and the next panel
takes the core over (status, uptime, kept lines, Disconnect)."""
import contextlib
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By

from app_session import FAKE_TARNO, GUI, short_private_dir
from deadlines import holds_throughout, scaled
from page_helpers import nav
from session_bus import SessionBus
from session_bus import wait_for as wait_for_result
from test_desktop import notify_calls

CLIENT = {"server": "10.0.0.1:51820", "authKey": "k", "fullTunnel": False}
APP_ID = "dev.tarno.gui"
TICK_S = 0.1


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name; None once gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def parent_of(pid):
    fields = stat_fields(pid)
    return int(fields[1]) if fields else 0


def keepers_of(core_pid):
    """Pids of the keepers holding core `core_pid`: its parent, the keeper
    that started it, or one given the running core (named on its command
    line)."""
    wanted = f"--pid\0{core_pid}\0".encode()
    parent = parent_of(core_pid)
    return [pid for pid, cmdline in live_keepers() if wanted in cmdline or pid == parent]


def live_keepers():
    """(pid, command line) of every keeper process that runs."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
            if b"tarno-gui-keeper" in cmdline and running(int(entry)):
                yield int(entry), cmdline


def running(pid):
    """Alive and not a zombie waiting for its parent."""
    fields = stat_fields(pid)
    return fields is not None and fields[0] not in ("Z", "X")


def sockets_of(runtime_dir, core):
    return list((runtime_dir / APP_ID).glob(f"keeper-{core}-*.sock"))


def wait_for(predicate, timeout=10.0, message="condition"):
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {message}")


@pytest.fixture
def runtime_dir():
    return Path(short_private_dir())


@pytest.fixture
def core_env(tmp_path, runtime_dir):
    return {"TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_TICK_MS": str(int(TICK_S * 1000)),
            "FAKE_TARNO_REPORT": str(tmp_path / "report.json"), "XDG_RUNTIME_DIR": str(runtime_dir)}


def close_keeping(launch, tmp_path, env, name="gui"):
    """Starts a panel with `env`, a core in it, and closes its window (exit
    status 0): returns the core's pid, the moments before and after the call
    that started it, and the moment the panel ended."""
    status_file = tmp_path / f"{name}.status"
    wrapper = tmp_path / f"{name}.sh"
    wrapper.write_text(f'#!/bin/sh\n"{os.path.abspath(GUI)}" "$@"\n'
                       f'echo $? > "{status_file}.part" && mv "{status_file}.part" "{status_file}"\n')
    wrapper.chmod(0o755)
    first = launch(env, gui=str(wrapper))
    # The core starts within the call: its uptime counts from a moment
    # between these two.
    asked = time.monotonic()
    assert first.invoke("start_client", CLIENT) == (True, None)
    started = time.monotonic()
    report = tmp_path / "report.json"
    first.wait_until(report.exists, message="the core's report")
    core = json.loads(report.read_text())["pid"]
    wait_for(lambda: len(keepers_of(core)) == 1, message="the core's keeper")
    first.driver.close()
    first.wait_until(status_file.exists, timeout=20, message="the program to exit")
    assert status_file.read_text().strip() == "0"
    return core, asked, started, time.monotonic()


def end_core_and_keepers(core, keepers=()):
    # Found while the core is there: its parent is one of them.
    keepers = set(keepers) | set(keepers_of(core))
    with contextlib.suppress(ProcessLookupError):
        os.kill(core, signal.SIGKILL)
    # A keeper whose core ended while no panel ran keeps its last words.
    for keeper in keepers:
        with contextlib.suppress(ProcessLookupError):
            os.kill(keeper, signal.SIGKILL)
    wait_for(lambda: not any(running(k) for k in keepers), message="the keepers to end")


@pytest.fixture
def kept_core(launch, tmp_path, core_env):
    """A ticking core started by a panel whose window was then closed."""
    core = None
    try:
        core, asked, started, closed = close_keeping(launch, tmp_path, core_env)
        yield core, asked, started, closed
    finally:
        if core is not None:
            end_core_and_keepers(core)


def taken_status(app):
    """The status once the panel holds a core: its look for a kept core runs
    beside the page's start, so the page may load first."""
    return app.wait_until(lambda: (lambda r: r[1] if r[0] and r[1]["running"] else None)(
        app.invoke("get_status")), message="the taken core")


def log_texts(app):
    nav(app, "Logs")
    return app.driver.execute_script("""
        return [...document.querySelectorAll('.log-line')].map(
          (l) => l.textContent.slice(l.querySelector('.log-num').textContent.length));""")


def shows_log_line_starting(app, prefix):
    nav(app, "Logs")
    return app.driver.execute_script("""
        return [...document.querySelectorAll('.log-line')].some(
          (l) => l.textContent.startsWith(arguments[0], l.querySelector('.log-num').textContent.length));""",
                                     prefix)


def test_a_core_outlives_its_panel_and_the_next_panel_takes_it_over(launch, kept_core, core_env):
    core, asked, started, closed = kept_core
    # Some 30 lines written with no panel (the next panel shows them).
    written = written_bytes(core)
    wait_for(lambda: written_bytes(core) >= written + 300 or not running(core), timeout=30,
             message="the core's lines while no panel runs")
    assert running(core), "the core died once its panel had gone"
    keeper = keepers_of(core)

    second = launch(core_env)
    status = taken_status(second)
    assert status["mode"] == "client", status
    now = time.monotonic()
    assert now - started - 2 <= status["uptime_secs"] <= now - asked + 1, "the uptime counts from the start"

    # Lines written while no panel was open are shown, and new ones follow.
    written_after_close = int((closed - started) / TICK_S) + 20
    second.wait_until(lambda: f"[OUT] tick {written_after_close}" in log_texts(second),
                      message=f"tick {written_after_close}, written while no panel was open")
    newest = max(int(t.rsplit(" ", 1)[1]) for t in log_texts(second) if t.startswith("[OUT] tick "))
    second.wait_until(lambda: f"[OUT] tick {newest + 5}" in log_texts(second),
                      message="the core's new lines")
    # The keeper that started the core stays its parent, now the new panel's.
    assert keepers_of(core) == keeper

    assert second.invoke("stop_vpn") == (True, None)
    assert not running(core)
    wait_for(lambda: not any(running(k) for k in keeper), message="no keeper left behind")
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
    core, _, _, _ = kept_core
    sockets = runtime_dir / APP_ID
    stale = sockets / "keeper-999999-999998.sock"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(str(stale))  # nobody listens: its keeper is gone
    foreign = None
    if os.geteuid() == 0:
        foreign = foreign_listener(sockets / "keeper-1-1.sock")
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
            assert (sockets / "keeper-1-1.sock").exists(), "another user's socket is left alone"

        # A taken core that ends by itself is noticed; its keeper goes too.
        keeper = keepers_of(core)
        os.kill(core, signal.SIGKILL)
        owner.wait_until(lambda: owner.invoke("get_status")[1]["running"] is False, timeout=5,
                         message="the taken core's end")
        wait_for(lambda: not any(running(k) for k in keeper), message="the keeper to end")
    finally:
        if foreign is not None:
            os.kill(foreign, signal.SIGKILL)
            os.waitpid(foreign, 0)


def test_without_a_runtime_directory_the_core_is_taken_over_from_a_private_folder(
        launch, tmp_path, core_env):
    private_tmp = Path(short_private_dir())
    env = dict(core_env, XDG_RUNTIME_DIR="", TMPDIR=str(private_tmp))
    core = None
    try:
        core, _, _, _ = close_keeping(launch, tmp_path, env)
        folder = private_tmp / f"{APP_ID}-{os.geteuid()}"
        wait_for(lambda: list(folder.glob(f"keeper-{core}-*.sock")), message="the keeper's socket")
        assert folder.stat().st_mode & 0o777 == 0o700
        second = launch(env)
        status = taken_status(second)
        assert json.loads((tmp_path / "report.json").read_text())["pid"] == core
    finally:
        if core is not None:
            end_core_and_keepers(core)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a folder to another account")
def test_a_fallback_folder_of_another_account_is_said_not_taken_for_no_tunnel(tmp_path):
    private_tmp = Path(short_private_dir())
    folder = private_tmp / f"{APP_ID}-{os.geteuid()}"
    folder.mkdir(mode=0o700)
    os.chown(folder, pwd.getpwnam("nobody").pw_uid, -1)
    env = {"XDG_RUNTIME_DIR": "", "TMPDIR": str(private_tmp)}
    for option in ("--status", "--disconnect"):
        result = run_gui([option], env, timeout=10)
        assert result.returncode == 1, (option, result)
        assert result.stdout == "", (option, result.stdout)
        assert f"{folder} belongs to another user" in result.stderr, (option, result.stderr)


def written_bytes(pid):
    with open(f"/proc/{pid}/io") as f:
        return int(next(line for line in f if line.startswith("wchar:")).split()[1])


def run_gui(args, env, timeout):
    """The command line, as a script would run it with no panel open."""
    full_env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": "disabled:", **env}
    return subprocess.run([os.path.abspath(GUI), *args], env=full_env, capture_output=True, text=True,
                          timeout=timeout)


def command_line_sees_and_disconnects_a_client_core(runtime_dir):
    """--status (no session bus) reports the running client core, and
    --disconnect --status stops it and then reports nothing running."""
    cli_env = {"XDG_RUNTIME_DIR": str(runtime_dir)}  # and DBUS_SESSION_BUS_ADDRESS=disabled:
    result = run_gui(["--status"], cli_env, timeout=10)
    assert result.returncode == 0, result.stderr
    status = json.loads(result.stdout)
    assert status["running"] is True and status["mode"] == "client", status

    result = run_gui(["--disconnect", "--status"], cli_env, timeout=20)
    assert result.returncode == 0, result
    assert json.loads(result.stdout)["running"] is False, result.stdout


LONG_LINE = 48 * 1024


def test_a_store_of_long_lines_is_taken_over_and_connect_at_start_starts_no_second_core(
        launch, tmp_path, core_env):
    go = tmp_path / "go"
    env = {k: v for k, v in core_env.items() if k != "FAKE_TARNO_TICK_MS"}
    env.update(FAKE_TARNO_AWAIT=str(go), FAKE_TARNO_LONG_LINE=str(LONG_LINE),
               FAKE_TARNO_LONG_LINE_COUNT="400", FAKE_TARNO_HANG="1")
    config = tmp_path / "config"
    settings = config / APP_ID / "settings.json"
    settings.parent.mkdir(parents=True)
    keys = tmp_path / "keys"
    keys.write_text("")
    settings.write_text(json.dumps({"connectAtStart": True, "connection": {
        "mode": "server", "listen": "0.0.0.0:51820", "tunIp": "10.9.0.1/24", "keysFile": str(keys),
        "nat": False}}))
    core = None
    try:
        core, _, _, _ = close_keeping(launch, tmp_path, env)
        # The next panel connects at start.
        env["XDG_CONFIG_HOME"] = str(config)
        # 400 lines of 48 KiB (over the 16 MiB an offer could hold before),
        # all written and read while no panel runs.
        go.touch()
        wait_for(lambda: written_bytes(core) >= 400 * LONG_LINE, timeout=30, message="the long lines")

        second = launch(env)
        # Some 19 MiB of kept lines: a loaded machine may need more than one try.
        second.wait_until(lambda: second.invoke("get_status")[1]["running"], timeout=30,
                          message="the taken core")
        # Looked for in the page: some 19 MiB of text copied out at every
        # poll would load the machine the test waits on.
        second.wait_until(lambda: shows_log_line_starting(second, "[OUT] 400 aaa"),
                          timeout=30, message="the last long line on the Logs page")
        # A connect at start follows the look for a kept core at once; it must
        # add nothing beside the taken core.
        holds_throughout(lambda: json.loads((tmp_path / "report.json").read_text())["pid"] == core
                         and second.invoke("get_status")[1]["mode"] == "client", 1.0,
                         message="the taken core alone")
        assert running(core)
    finally:
        if core is not None:
            end_core_and_keepers(core)


def full_listener(path):
    """A socket at `path` that accepts nothing, its queue full."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    s.listen(0)
    queued = []
    for _ in range(3):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.setblocking(False)
        with contextlib.suppress(BlockingIOError):
            c.connect(str(path))
        queued.append(c)
    return [s, *queued]


def test_a_keeper_that_does_not_answer_blocks_nothing_and_no_second_core_starts(
        launch, tmp_path, core_env, runtime_dir):
    sockets = runtime_dir / APP_ID
    sockets.mkdir(mode=0o700)
    # A live core, as far as anyone can tell, whose keeper answers nobody.
    held = subprocess.Popen(["sleep", "300"])
    frozen = full_listener(sockets / f"keeper-{held.pid}-{held.pid}.sock")
    try:
        app = launch(core_env)
        ok, status = app.wait_until(
            lambda: (lambda r: r if "unreachable_core" in r[1] else None)(app.invoke("get_status")),
            message="the core no keeper handed over")
        text = status["unreachable_core"]
        assert text.startswith(f"A tunnel started earlier is still running (pid {held.pid}) and could "
                               "not be taken over: "), text
        assert app.invoke("start_client", CLIENT) == (False, text)
        nav(app, "Status")
        app.wait_until(lambda: text in app.driver.find_element(By.CSS_SELECTOR, ".page").text,
                       message="the text on the Status page")

        # The command line answers at once (a hang guard, not a measurement).
        result = run_gui(["--status"], {"XDG_RUNTIME_DIR": str(runtime_dir)}, timeout=10)
        assert result.returncode == 0, result.stderr
        answered = json.loads(result.stdout)
        assert answered["running"] is False and answered["unreachable_core"].startswith(
            f"A tunnel started earlier is still running (pid {held.pid})"), answered
        assert (sockets / f"keeper-{held.pid}-{held.pid}.sock").exists(), \
            "a keeper that may be alive is left alone"

        # Once that core is gone, the panel's next look lets a core start.
        held.kill()
        held.wait()
        app.wait_until(lambda: "unreachable_core" not in app.invoke("get_status")[1], timeout=15,
                       message="the panel to look again")
        assert app.invoke("start_client", CLIENT) == (True, None)
        assert app.invoke("stop_vpn") == (True, None)
    finally:
        for s in frozen:
            s.close()
        held.kill()
        held.wait()


def test_a_panel_that_dies_before_confirming_leaves_the_core_kept(launch, kept_core, core_env, runtime_dir):
    core, _, _, _ = kept_core
    wait_for(lambda: sockets_of(runtime_dir, core), message="the keeper's socket")
    path = sockets_of(runtime_dir, core)[0]
    # The protocol driven from here: the offer, the core's descriptors and
    # the claim taken, then gone without a word, as a panel killed before it
    # confirmed.
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(str(path))
        s.settimeout(5)
        data, fds, _, _ = socket.recv_fds(s, 65536, 8)
        assert data and len(fds) == 4
        for fd in fds:
            os.close(fd)
    # The keeper listens again: it kept the core.
    wait_for(lambda: sockets_of(runtime_dir, core), message="the keeper to listen again")
    assert running(core), "the core lost its reader"
    assert len(keepers_of(core)) == 1

    second = launch(core_env)
    status = taken_status(second)
    second.wait_until(lambda: any(t.startswith("[OUT] tick ") for t in log_texts(second)),
                      message="the kept lines")
    newest = max(int(t.rsplit(" ", 1)[1]) for t in log_texts(second) if t.startswith("[OUT] tick "))
    second.wait_until(lambda: f"[OUT] tick {newest + 5}" in log_texts(second), message="the core's new lines")


def holds_output_of(pid, core):
    """Whether `pid` holds the pipe the core writes its output to."""
    try:
        output = os.readlink(f"/proc/{core}/fd/1")
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == output for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def kept_by_a_replaced_keeper(launch, tmp_path, env, cores):
    """A core whose keeper (its parent) was killed while the panel ran, so that
    the panel gave it a keeper that is not its parent; then the panel is
    killed too. Returns the core's pid (also added to `cores`), kept by that
    keeper, which listens."""
    # Started by the test, not the driver, which would end the panel's
    # process group when the panel dies.
    first = launch(env, attached=True)
    assert first.invoke("start_client", CLIENT) == (True, None)
    report = tmp_path / "report.json"
    first.wait_until(report.exists, message="the core's report")
    core = json.loads(report.read_text())["pid"]
    cores.append(core)
    wait_for(lambda: len(keepers_of(core)) == 1, message="the core's keeper")
    old = keepers_of(core)[0]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: keepers_of(core) and old not in keepers_of(core), message="a new keeper")
    # Until the new keeper runs the panel is the core's only reader (the old
    # one died under it); the new one holds the output from its start.
    wait_for(lambda: any(holds_output_of(k, core) for k in keepers_of(core) if k != old),
             message="the new keeper holding the core's output")
    # Then the panel dies: the new keeper reads on.
    os.kill(first.program_pid(), signal.SIGKILL)
    wait_for(lambda: sockets_of(Path(env["XDG_RUNTIME_DIR"]), core), message="the new keeper to listen")
    assert running(core), "the core died with its panel"
    return core


def test_a_keeper_killed_while_the_panel_runs_is_replaced(launch, tmp_path, core_env):
    cores = []
    try:
        kept_by_a_replaced_keeper(launch, tmp_path, core_env, cores)
        third = launch(core_env)
        # The take-over runs beside the page's start: waited for, not assumed.
        third.wait_until(lambda: third.invoke("get_status")[1]["running"], message="the taken core")
    finally:
        for core in cores:
            end_core_and_keepers(core)


def keepers_held_by(path):
    """Pids of the keepers that the automation seam holds until `path` exists
    (their environment names it), the core's parent among them later."""
    marker = f"TARNO_AUTOMATION_KEEPER_AWAIT={path}".encode()
    out = []
    for pid, _ in live_keepers():
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    out.append(pid)
    return out


def starts_in(path):
    return path.read_text().split() if path.exists() else []


def test_a_keeper_slow_to_run_is_tried_again_and_only_one_core_ever_runs(launch, tmp_path, core_env):
    go = tmp_path / "keepers-go"
    starts = tmp_path / "starts"
    env = dict(core_env, TARNO_AUTOMATION_KEEPER_AWAIT=str(go), FAKE_TARNO_STARTS=str(starts))
    app = launch(env)
    core = None
    try:
        # Connect, its answer not awaited: it comes once a keeper has run.
        app.driver.execute_script("""
            window.slowStart = null;
            window.bridge.invoke('start_client', arguments[0]).then(
              () => { window.slowStart = [true, null]; }, (e) => { window.slowStart = [false, e]; });
        """, CLIENT)
        # The first keeper does not run in time: given up before it had the
        # command line, and another tried, while the window answers.
        wait_for(lambda: len(keepers_held_by(go)) >= 2, timeout=30, message="a second keeper tried")
        asked = time.monotonic()
        ok, status = app.invoke("get_status")
        assert ok and status["running"] is False, status
        assert time.monotonic() - asked < scaled(3), "the window waited for the keeper"
        assert app.invoke("start_client", CLIENT) == (False, "VPN is already running")
        assert starts_in(starts) == [], "the panel started a core of its own beside the keepers"

        go.touch()
        app.wait_until(lambda: app.driver.execute_script("return window.slowStart"), timeout=30,
                       message="the answer to Connect")
        assert app.driver.execute_script("return window.slowStart") == [True, None]
        # The keepers given up on end without starting anything.
        wait_for(lambda: len(keepers_held_by(go)) == 1, message="the keepers given up on to end")
        core = json.loads((tmp_path / "report.json").read_text())["pid"]
        assert starts_in(starts) == [str(core)], "more than one core started"
        assert keepers_held_by(go) == [parent_of(core)], "the keeper that ran is the core's parent"
        assert app.invoke("get_status")[1]["running"] is True
        assert app.invoke("stop_vpn") == (True, None)
    finally:
        go.touch()
        if core is not None:
            end_core_and_keepers(core)


def test_the_runtime_directory_made_again_gets_the_keeper_socket_back(launch, kept_core, core_env,
                                                                        runtime_dir):
    core, _, _, _ = kept_core
    sockets = runtime_dir / APP_ID
    wait_for(lambda: sockets_of(runtime_dir, core), message="the keeper's socket")
    shutil.rmtree(runtime_dir)  # logged out ...
    runtime_dir.mkdir(mode=0o700)  # ... and in again
    wait_for(lambda: sockets_of(runtime_dir, core), message="the socket made again")
    assert sockets.exists()
    second = launch(core_env)
    status = taken_status(second)


def test_a_panel_started_with_sigchld_ignored_keeps_its_core(launch, tmp_path, core_env, runtime_dir):
    wrapper = tmp_path / "ignoring.sh"
    wrapper.write_text(f"#!/bin/sh\ntrap '' CHLD\nexec \"{os.path.abspath(GUI)}\" \"$@\"\n")
    wrapper.chmod(0o755)
    first = launch(core_env, gui=str(wrapper))
    assert first.invoke("start_client", CLIENT) == (True, None)
    report = tmp_path / "report.json"
    first.wait_until(report.exists, message="the core's report")
    core = json.loads(report.read_text())["pid"]
    try:
        wait_for(lambda: len(keepers_of(core)) == 1, message="the core's keeper")
        # The panel reads every line itself and its keeper listens nowhere.
        first.wait_until(lambda: "[OUT] tick 30" in log_texts(first), message="tick 30")
        ticks = [int(t.rsplit(" ", 1)[1]) for t in log_texts(first) if t.startswith("[OUT] tick ")]
        assert ticks == list(range(1, len(ticks) + 1)), "lines went missing from the page"
        assert not list((runtime_dir / APP_ID).glob("keeper-*.sock"))
        first.driver.close()
        wait_for(lambda: sockets_of(runtime_dir, core), timeout=20,
                 message="the keeper to listen once the panel is gone")
        second = launch(core_env)
        status = taken_status(second)
    finally:
        end_core_and_keepers(core)


def test_a_core_that_ends_while_no_panel_runs_leaves_its_last_words(launch, tmp_path, core_env):
    bus = SessionBus(str(tmp_path))
    go = tmp_path / "go"
    env = {k: v for k, v in core_env.items() if k != "FAKE_TARNO_TICK_MS"}
    env.update(FAKE_TARNO_AWAIT=str(go), FAKE_TARNO_STDOUT="cannot reach 10.0.0.1: refused\\n",
               FAKE_TARNO_EXIT="3")
    core = None
    try:
        core, _, _, _ = close_keeping(launch, tmp_path, env)
        keeper = keepers_of(core)
        assert len(keeper) == 1
        go.touch()
        wait_for(lambda: not running(core), message="the core to end")
        # The keeper, its parent, reaped it and holds its last words.
        wait_for(lambda: not stat_fields(core), message="the core to be reaped")
        assert running(keeper[0]), "the last words went with the core"

        # A desktop with a tray and notifications.
        bus.start_watcher()
        bus.start_notification_server()
        second = launch({**env, **bus.env()})
        second.wait_until(lambda: "[OUT] cannot reach 10.0.0.1: refused" in log_texts(second),
                          message="the last words on the Logs page")
        calls = wait_for_result(lambda: notify_calls(bus), message="a notification")
        text = calls[0][4]
        assert re.fullmatch(r"The tunnel ended at [0-9: -]+ while the panel was closed "
                            r"\(exit status 3\)", text), text
        wait_for(lambda: not running(keeper[0]), message="the keeper to end")
        assert second.invoke("get_status")[1]["running"] is False
    finally:
        bus.close()
        if core is not None:
            end_core_and_keepers(core)


def test_the_command_line_sees_and_ends_a_kept_core(kept_core, runtime_dir):
    core, asked, started, _ = kept_core
    env = {"XDG_RUNTIME_DIR": str(runtime_dir)}
    wait_for(lambda: sockets_of(runtime_dir, core), message="the keeper's socket")
    keeper = keepers_of(core)
    result = run_gui(["--status"], env, timeout=10)
    assert result.returncode == 0, result.stderr
    status = json.loads(result.stdout)
    now = time.monotonic()
    assert status["running"] is True and status["mode"] == "client", status
    assert now - started - 2 <= status["uptime_secs"] <= now - asked + 1, "the uptime counts from the start"
    assert running(core) and len(keepers_of(core)) == 1, "asking took nothing away"

    result = run_gui(["--disconnect"], env, timeout=15)
    assert (result.returncode, result.stdout) == (0, ""), result
    wait_for(lambda: not running(core), timeout=5, message="the core to end")
    wait_for(lambda: not any(running(k) for k in keeper), timeout=5, message="no keeper left")
    assert json.loads(run_gui(["--status"], env, timeout=10).stdout)["running"] is False


def test_without_a_session_bus_the_command_line_reaches_the_panel_and_panels_share_one_core(
        launch, tmp_path, core_env, runtime_dir):
    starts = tmp_path / "starts"
    env = dict(core_env, FAKE_TARNO_STARTS=str(starts))
    first = launch(env)
    second = launch(env)  # no bus makes the two one panel
    assert first.invoke("start_client", CLIENT) == (True, None)
    report = tmp_path / "report.json"
    first.wait_until(report.exists, message="the core's report")
    core = json.loads(report.read_text())["pid"]
    try:
        assert second.invoke("start_client", CLIENT) == (False, "VPN is already running in another panel")
        # Its keeper does not listen while the panel runs: only the panel can say so.
        command_line_sees_and_disconnects_a_client_core(runtime_dir)
        assert not running(core)
        first.wait_until(lambda: first.invoke("get_status")[1]["running"] is False,
                         message="the panel to see the stop")
        # The claim went with the core: the other panel may start one now.
        assert second.invoke("start_client", CLIENT) == (True, None)
        wait_for(lambda: len(starts_in(starts)) == 2, message="the second core's start")
        assert second.invoke("stop_vpn") == (True, None)
    finally:
        end_core_and_keepers(core)


def test_without_a_session_bus_a_core_kept_after_its_panel_ended_is_still_the_only_one(
        launch, tmp_path, core_env, runtime_dir):
    """Another panel open all along finds the claim with the keeper once the
    core's panel has gone, and the command line finds the kept core, not
    that panel's empty state."""
    starts = tmp_path / "starts"
    env = dict(core_env, FAKE_TARNO_STARTS=str(starts))
    other = launch(env)
    other.wait_until(lambda: other.invoke("get_status")[0], message="the other panel")
    core = None
    try:
        core, _, _, _ = close_keeping(launch, tmp_path, env)
        wait_for(lambda: sockets_of(runtime_dir, core), message="the keeper's socket")
        assert other.invoke("start_client", CLIENT) == (False, "VPN is already running in another panel")
        assert len(starts_in(starts)) == 1, "a second core was started"
        command_line_sees_and_disconnects_a_client_core(runtime_dir)
        wait_for(lambda: not running(core), message="the kept core to end")
        # The claim ended with the core.
        assert other.invoke("start_client", CLIENT) == (True, None)
        wait_for(lambda: len(starts_in(starts)) == 2, message="the other panel's core")
        assert other.invoke("stop_vpn") == (True, None)
    finally:
        if core is not None:
            end_core_and_keepers(core)


def test_a_taken_core_that_ends_is_started_again_by_the_reconnection(launch, tmp_path, core_env):
    config = tmp_path / "config"
    (config / APP_ID).mkdir(parents=True)
    (config / APP_ID / "settings.json").write_text(json.dumps({"reconnectAutomatically": True}))
    env = dict(core_env, XDG_CONFIG_HOME=str(config))
    core = None
    report = tmp_path / "report.json"
    try:
        core, _, _, _ = close_keeping(launch, tmp_path, env)
        second = launch(env)
        second.wait_until(lambda: second.invoke("get_status")[1]["running"], message="the taken core")
        keeper = keepers_of(core)
        assert keeper and parent_of(core) == keeper[0], "the keeper that started it stays its parent"
        os.kill(core, signal.SIGKILL)
        # Started again with the taken core's own command line.
        second.wait_until(lambda: report.exists() and json.loads(report.read_text())["pid"] != core,
                          timeout=30, message="the core started again")
        again = json.loads(report.read_text())
        assert again["argv"][1:4] == ["client", "--server", CLIENT["server"]], again
        second.wait_until(lambda: second.invoke("get_status")[1]["running"], message="running again")
        assert second.invoke("stop_vpn") == (True, None)
        end_core_and_keepers(again["pid"])
    finally:
        if core is not None:
            end_core_and_keepers(core)


@pytest.mark.parametrize("keeper", ["the core's parent", "a replacement"])
def test_an_interrupted_disconnect_leaves_the_core_kept(launch, tmp_path, core_env, runtime_dir, keeper):
    # The core stays after SIGTERM, so the stop waits its grace, and says so.
    term = tmp_path / "term"
    env = dict(core_env, FAKE_TARNO_ON_TERM=str(term), FAKE_TARNO_TERM_STAYS="1")
    cores = []
    try:
        if keeper == "a replacement":
            core = kept_by_a_replaced_keeper(launch, tmp_path, env, cores)
        else:
            core = close_keeping(launch, tmp_path, env)[0]
            cores.append(core)
        wait_for(lambda: sockets_of(runtime_dir, core), message="the keeper's socket")
        full_env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": "disabled:",
                    "XDG_RUNTIME_DIR": str(runtime_dir)}
        cli = subprocess.Popen([os.path.abspath(GUI), "--disconnect"], env=full_env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # Interrupted within the stop's grace.
            wait_for(term.exists, message="the command line's SIGTERM")
            cli.send_signal(signal.SIGINT)
            cli.wait(timeout=scaled(10))
        finally:
            if cli.poll() is None:
                cli.kill()
                cli.wait()
        assert running(core), "the core died with the interrupted stop"
        wait_for(lambda: sockets_of(runtime_dir, core), message="the keeper to keep the core again")
        status = json.loads(run_gui(["--status"], {"XDG_RUNTIME_DIR": str(runtime_dir)}, timeout=10).stdout)
        assert status["running"] is True, status
    finally:
        for core in cores:
            end_core_and_keepers(core)


def test_display_option_with_display_unset(launch, tmp_path):
    wrapper = tmp_path / "nodisplay.sh"
    wrapper.write_text(f'#!/bin/sh\ndisplay="$DISPLAY"\nunset DISPLAY\n'
                       f'exec "{os.path.abspath(GUI)}" --display="$display" "$@"\n')
    wrapper.chmod(0o755)
    app = launch({}, gui=str(wrapper))
    ok, status = app.invoke("get_status")
    assert ok and status["running"] is False
