"""Stopping the core from the real window: SIGTERM first, SIGKILL after the grace,
the window answering all along; a core the panel may not signal; and a page
whose web process dies at every load."""
import json
import os
import signal
import time

import pytest

from app_session import FAKE_TARNO, GUI
from session_bus import SessionBus, wait_for
from deadlines import holds_throughout, scaled
from limits import STOP_GRACE_MS

STOPPED = {"running": False, "mode": None, "uptime_secs": 0}
# A guard against a window held up by the stop (which would hold a call for
# the whole cleanup or the grace), not a speed figure: round trips are
# well under 100 ms when the machine is quiet, but shared machines stretch
# single ones.
SLOWEST_CALL_MS = 500
CLIENT = {"server": "10.0.0.1:51820", "authKey": "k", "fullTunnel": False}
PAGE_CLOCK_SLACK_MS = 100

# Stops the core from the page while the page polls get_status; returns the
# stop's outcome (of two stops, the second asked while the first waits), the
# longest get_status round trip, the `running` values seen meanwhile and how
# long the stop took, in ms.
STOP_WHILE_POLLING = """
    const done = arguments[0];
    const outcome = (p) => p.then((v) => [true, v === undefined ? null : v], (e) => [false, String(e)]);
    const t0 = performance.now();
    let finished = null;
    const first = outcome(window.bridge.invoke('stop_vpn', {}));
    const second = new Promise((r) => setTimeout(r, 100)).then(() => outcome(window.bridge.invoke('stop_vpn', {})));
    Promise.all([first, second]).then((both) => { finished = [both, performance.now() - t0]; });
    (async () => {
      let worst = 0;
      const running = [];
      while (finished === null) {
        const t = performance.now();
        const status = await window.bridge.invoke('get_status', {});
        worst = Math.max(worst, performance.now() - t);
        running.push(status.running);
        await new Promise((r) => setTimeout(r, 20));
      }
      done([finished[0], worst, running, finished[1]]);
    })();
"""


class Knobs:
    """The stand-in core's knobs, read by each core at its start."""

    def __init__(self, tmp_path):
        self.file = tmp_path / "knobs"
        self.report = tmp_path / "report.json"
        self.file.write_text("")

    def env(self):
        return {"TARNO_BIN": os.path.abspath(FAKE_TARNO), "FAKE_TARNO_ENV_FILE": str(self.file),
                "FAKE_TARNO_REPORT": str(self.report), "NO_AT_BRIDGE": "1"}

    def set(self, **knobs):
        self.file.write_text("".join(f"FAKE_TARNO_{k}={v}\n" for k, v in knobs.items()))


def start_core(app, knobs):
    knobs.report.unlink(missing_ok=True)
    assert app.invoke("start_client", CLIENT) == (True, None)
    app.wait_until(knobs.report.exists, message="the core's report")
    return json.loads(knobs.report.read_text())["pid"]


def gone(pid):
    return not os.path.exists(f"/proc/{pid}")


def wrapper(tmp_path, line):
    """A script that runs the program as `line` says ({gui} is the program)."""
    path = tmp_path / "gui.sh"
    path.write_text("#!/bin/sh\n" + line.format(gui=os.path.abspath(GUI)) + "\n")
    path.chmod(0o755)
    return str(path)


def test_stop_lets_the_core_clean_up_and_kills_one_that_ignores_sigterm(launch, tmp_path):
    knobs = Knobs(tmp_path)
    app = launch(knobs.env())
    app.driver.set_script_timeout(30)

    # A core that cleans up on SIGTERM, well within the grace: the stop ends
    # with it, not with a SIGKILL at the grace's end.
    clean_up_ms = STOP_GRACE_MS // 4
    cleaned = tmp_path / "cleaned"
    knobs.set(HANG="1", ON_TERM=str(cleaned), TERM_MS=str(clean_up_ms))
    pid = start_core(app, knobs)
    (stops, worst, running, took) = app.driver.execute_async_script(STOP_WHILE_POLLING)
    assert stops == [[True, None], [True, None]]
    assert cleaned.read_text() == "cleaned up\n"
    assert gone(pid)
    # Not before its clean-up was done; the grace (and the load) bound the rest.
    assert clean_up_ms - PAGE_CLOCK_SLACK_MS <= took < STOP_GRACE_MS + scaled(3) * 1000, took
    # The page was answered while the stop waited: more than the calls made
    # before the stop began and the one that crosses its end.
    assert running.count(True) >= 2 and set(running[:-1]) <= {True}, "running until the core has ended"
    assert worst < scaled(SLOWEST_CALL_MS), f"a get_status call waited {worst:.0f} ms during the stop"
    assert app.invoke("get_status") == (True, STOPPED)

    # A core that ignores SIGTERM: SIGKILL once the grace is over.
    knobs.set(HANG="1", IGNORE_SIGNALS="1")
    pid = start_core(app, knobs)
    (stops, worst, running, took) = app.driver.execute_async_script(STOP_WHILE_POLLING)
    assert stops == [[True, None], [True, None]]
    assert gone(pid)
    # The page's clock is coarser than the backend's timer, hence the slack below.
    assert STOP_GRACE_MS - PAGE_CLOCK_SLACK_MS <= took < STOP_GRACE_MS + scaled(3) * 1000, took
    # The last call may cross the end.
    assert running.count(True) >= 2 and set(running[:-1]) <= {True}, running
    assert worst < scaled(SLOWEST_CALL_MS), f"a get_status call waited {worst:.0f} ms during the stop"
    assert app.invoke("get_status") == (True, STOPPED)
    # A start right after the stop succeeds.
    knobs.set(HANG="1")
    start_core(app, knobs)
    assert app.invoke("stop_vpn") == (True, None)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a core of another user")
def test_a_core_the_panel_may_not_signal_gives_the_error_at_once(launch, tmp_path):
    knobs = Knobs(tmp_path)
    # The panel without the right to signal other users' processes; the core
    # gives up root for another user.
    gui = wrapper(tmp_path, 'exec setpriv --bounding-set=-kill "{gui}" "$@"')
    app = launch(knobs.env(), gui=gui)
    knobs.set(HANG="1", SETUID="65534")
    pid = start_core(app, knobs)
    try:
        started = time.monotonic()
        ok, text = app.invoke("stop_vpn")
        # At once: not after the grace given to a core that may be signalled.
        assert time.monotonic() - started < STOP_GRACE_MS / 1000
        assert (ok, text) == (False, f"Failed to stop tarno (pid {pid}): Operation not permitted (os error 1)")
        assert not gone(pid)
        assert app.invoke("get_status")[1]["running"] is True
    finally:
        os.kill(pid, signal.SIGKILL)
    # Its end is noticed like any other (with why it ended, as it ended soon
    # after its start).
    def stopped():
        ok, status = app.invoke("get_status")
        return ok and {k: v for k, v in status.items() if k != "early_end"} == STOPPED
    app.wait_until(stopped, message="the stopped status")


def notify_calls(bus):
    calls = bus.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     "org.freedesktop.DBus.Mock", "GetCalls")[0]
    return [args for _, method, args in calls if method == "Notify"]


def test_a_page_that_keeps_crashing_gives_way_to_the_fallback(launch, tmp_path):
    bus = SessionBus(str(tmp_path))
    try:
        bus.start_notification_server()
        knobs = Knobs(tmp_path)
        stderr = tmp_path / "gui.stderr"
        gui = wrapper(tmp_path, f'exec "{{gui}}" "$@" 2>"{stderr}"')
        app = launch({**knobs.env(), **bus.env()}, attached=True, gui=gui)
        gate = tmp_path / "gate"
        knobs.set(AWAIT=str(gate), EXIT="3")
        core = start_core(app, knobs)

        # Each new web process is killed once its page has loaded: WebKit
        # itself aborts the program (readPIDFromPeer) when web processes die
        # within moments of their launch. The dwell is not stretched by the
        # time scale: the three deaths must fall within the minute that
        # counts them.
        killed, first_seen = [], {}
        deadline = time.monotonic() + scaled(60)
        while "not reloading" not in stderr.read_text():
            assert time.monotonic() < deadline, f"still reloading after {len(killed)} deaths"
            for pid in app.web_process_pids():
                seen = first_seen.setdefault(pid, time.monotonic())
                if pid not in killed and time.monotonic() - seen > 2:
                    os.kill(pid, signal.SIGKILL)
                    killed.append(pid)
            time.sleep(0.02)
        assert len(killed) == 3
        holds_throughout(lambda: app.web_process_pids() == [], 2, "the page is not loaded again")

        # The core ends while no page runs: the backend notices it at once.
        gate.touch()
        wait_for(lambda: notify_calls(bus), message="the notification")
        holds_throughout(lambda: len(notify_calls(bus)) == 1, 1, "one notification")
        [call] = notify_calls(bus)
        assert call[4] == "The client core stopped by itself (exit status 3)."
        assert gone(core)
        assert app._program.poll() is None, "the program goes on"
    finally:
        bus.close()
