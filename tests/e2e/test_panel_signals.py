"""Signals that reach the panel: a terminal's Ctrl-C or hang-up sent to the
panel's process group leaves the tunnel running; a Quit or a SIGTERM during
a stop lets that stop finish."""
import json
import os
import signal
import subprocess
import time

import pytest

from app_session import GUI, short_private_dir
from session_bus import SessionBus, wait_for
from test_keeper import running
from test_stop import Knobs, gone, start_core
from deadlines import scaled
from limits import STOP_GRACE_MS


# The C library's own signals (32 and 33): posix_spawn leaves them ignored on
# purpose, and the new program's C library sets them up as it needs them.
LIBC_SIGNALS = (1 << 31) | (1 << 32)


def signal_set(pid, field):
    """A signal set of /proc/PID/status ("SigIgn", "SigBlk") without the C library's own."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split(":", 1)[1], 16) & ~LIBC_SIGNALS
    raise AssertionError(f"no {field} for {pid}")


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGHUP], ids=["ctrl-c", "hang-up"])
def test_a_signal_to_the_panels_group_leaves_the_tunnel_running(launch, tmp_path, signum):
    knobs = Knobs(tmp_path)
    app = launch(knobs.env(), attached=True, own_group=True)
    panel = app.program_pid()
    assert os.getpgid(panel) == panel

    # Out of the panel's group and session, the core is still the panel's to stop.
    knobs.set(HANG="1")
    core = start_core(app, knobs)
    assert os.getsid(core) == core and os.getpgid(core) == core
    assert signal_set(core, "SigIgn") == 0 and signal_set(core, "SigBlk") == 0
    assert app.invoke("stop_vpn") == (True, None)
    assert gone(core)

    core = start_core(app, knobs)
    try:
        os.killpg(panel, signum)
        assert app._program.wait(scaled(20)) is not None, "the panel ends"
        # The group's signal went out before the panel ended: had it reached
        # the core, the core would be gone or have it pending by now.
        assert running(core), "the core ended with the panel's group"
        assert signal_set(core, "ShdPnd") == 0 and signal_set(core, "SigPnd") == 0, "the signal reached the core"
    finally:
        os.kill(core, signal.SIGKILL)


def panel_connecting_at_start(tmp_path, env, gui=GUI):
    """The program started by the test, with no driver, on the test's session
    bus; it starts a remembered server connection at once (Connect at start)."""
    config = tmp_path / "config"
    (config / "dev.tarno.gui").mkdir(parents=True)
    (config / "dev.tarno.gui" / "settings.json").write_text(json.dumps({
        "connectAtStart": True,
        "connection": {"mode": "server", "listen": "0.0.0.0:51820", "tunIp": "10.77.0.1/24",
                       "keysFile": "/srv/keys", "nat": False}}))
    runtime = short_private_dir()
    full_env = {**os.environ, "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "XDG_CONFIG_HOME": str(config),
                "XDG_RUNTIME_DIR": str(runtime), **env}
    return subprocess.Popen([os.path.abspath(gui)], env=full_env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL), full_env


def run_gui(args, env):
    done = subprocess.run([os.path.abspath(GUI), *args], env=env, capture_output=True, text=True, timeout=scaled(60))
    return done.returncode, done.stdout, done.stderr


def the_core(knobs):
    wait_for(knobs.report.exists, timeout=30, message="the core's report")
    return json.loads(knobs.report.read_text())["pid"]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["sigterm", "ctrl-c"])
def test_a_quit_during_a_stop_lets_the_stop_finish(tmp_path, signum):
    bus = SessionBus(str(tmp_path))
    panel = None
    try:
        knobs = Knobs(tmp_path)
        # A core that notes SIGTERM and runs on: only the SIGKILL after the
        # grace ends it.
        noted = tmp_path / "sigterm-noted"
        knobs.set(HANG="1", ON_TERM=str(noted), TERM_STAYS="1")
        panel, env = panel_connecting_at_start(tmp_path, {**knobs.env(), **bus.env()})
        core = the_core(knobs)

        # `--disconnect` waits for the stop's end, which the quit lets come.
        disconnect = subprocess.Popen([os.path.abspath(GUI), "--disconnect"], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for(noted.exists, message="the stop's SIGTERM")
        asked = time.monotonic()
        panel.send_signal(signum)
        out, err = disconnect.communicate(timeout=scaled(20))
        assert (disconnect.returncode, out, err) == (0, "", "")
        # The SIGKILL at the grace's end went out, and the panel reaped the core.
        assert gone(core)
        assert panel.wait(scaled(20)) == 0
        # Generous: the grace and a little, but shared machines are slow.
        assert time.monotonic() - asked < STOP_GRACE_MS / 1000 + scaled(7)
    finally:
        if panel is not None and panel.poll() is None:
            panel.kill()
            panel.wait()
        bus.close()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a core of another user")
def test_a_disconnect_that_fails_exits_1_with_the_reason(tmp_path):
    bus = SessionBus(str(tmp_path))
    panel = None
    try:
        knobs = Knobs(tmp_path)
        knobs.set(HANG="1", SETUID="65534")
        # The panel without the right to signal other users' processes; the
        # core gives up root for another user.
        gui = tmp_path / "gui.sh"
        gui.write_text(f'#!/bin/sh\nexec setpriv --bounding-set=-kill "{os.path.abspath(GUI)}" "$@"\n')
        gui.chmod(0o755)
        panel, env = panel_connecting_at_start(tmp_path, {**knobs.env(), **bus.env()}, gui=gui)
        core = the_core(knobs)
        try:
            assert run_gui(["--disconnect"], env) == (
                1, "", f"Disconnect failed: Failed to stop tarno (pid {core}): Operation not permitted (os error 1)\n")
            assert not gone(core)
            # Asked together, the status follows the failure, and the failure decides.
            status, out, err = run_gui(["--disconnect", "--status"], env)
            assert status == 1 and err.startswith("Disconnect failed: ")
            assert json.loads(out)["running"] is True
        finally:
            os.kill(core, signal.SIGKILL)
        wait_for(lambda: gone(core), message="the core's end")
        # With the core gone the same command succeeds.
        wait_for(lambda: json.loads(run_gui(["--status"], env)[1])["running"] is False, message="the stopped status")
        assert run_gui(["--disconnect"], env) == (0, "", "")
    finally:
        if panel is not None and panel.poll() is None:
            panel.terminate()
            panel.wait(scaled(20))
        bus.close()
