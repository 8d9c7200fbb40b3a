"""Signals that reach the panel: a terminal's Ctrl-C or hang-up sent to the
panel's process group leaves the tunnel running; a Quit or a SIGTERM during
a stop lets that stop finish."""
import os
import signal
import subprocess
import time

import pytest

from app_session import GUI
from session_bus import SessionBus, wait_for
from test_keeper import running
from test_stop import Knobs, gone, start_core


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
        assert app._program.wait(20) is not None, "the panel ends"
        time.sleep(1)
        assert running(core), "the core ended with the panel's group"
    finally:
        os.kill(core, signal.SIGKILL)


@pytest.mark.parametrize("quit_by", ["window", "sigterm"])
def test_a_quit_during_a_stop_lets_the_stop_finish(launch, tmp_path, quit_by):
    bus = SessionBus(str(tmp_path))
    try:
        knobs = Knobs(tmp_path)
        env = {**knobs.env(), **bus.env()}
        app = launch(env, attached=True)
        # A core that notes SIGTERM and runs on: only the SIGKILL after the
        # grace ends it.
        noted = tmp_path / "sigterm-noted"
        knobs.set(HANG="1", ON_TERM=str(noted), TERM_STAYS="1")
        core = start_core(app, knobs)

        # `--disconnect` waits for the stop's end.
        disconnect = subprocess.Popen(
            [os.path.abspath(GUI), "--disconnect"],
            env={**os.environ, "WEBKIT_DISABLE_DMABUF_RENDERER": "1", **env},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for(noted.exists, message="the stop's SIGTERM")
        asked = time.monotonic()
        if quit_by == "window":
            app.driver.close()
        else:
            os.kill(app.program_pid(), signal.SIGTERM)

        out, err = disconnect.communicate(timeout=20)
        assert (disconnect.returncode, out, err) == (0, "", "")
        # The SIGKILL at the grace's end went out; the panel reaped the core.
        assert gone(core)
        assert app._program.wait(20) == 0
        # Generous: the grace is 3 s, but shared machines are slow.
        assert time.monotonic() - asked < 10
    finally:
        bus.close()
