#!/usr/bin/python3
"""Events under load: floods and long lines through the real window.

Drives a build made with -DENABLE_AUTOMATION=ON (a release build gives the
meaningful figures) through WebKitWebDriver and the stand-in core, and prints
per scenario and per build:

  flood of N numbered lines, only the page listening (Status page shown):
    lines/s (the flood's length over the time until its last line reached
    the page), lines shown/s, lines lost, lines out of order, lines the window
    said it skipped,
    median and worst get_status round trip measured in the page while the
    flood runs, the program's own PSS before, at its peak and 10 s after the
    last line reached the page;
  one line of 64 MiB, 1000 lines of 1 MiB and 1000 lines of 48 KiB (the
  longest kept whole; Logs page shown):
    worst get_status round trip, longest stall of the page's own timer, time
    from the start until the last line is shown, peak PSS of the program and
    of its web process.

  bench/event_flood.py --gui build/release/backend/tarno-gui \\
      --fake build/release/tests/fake-tarno [--baseline-gui OTHER/tarno-gui] \\
      [--runs 1] [--floods 1000000,10000000] [--only flood|long]
      [--match TEXT]  (only the scenarios whose title holds TEXT)

With --baseline-gui, every scenario runs on both programs in turn (baseline
first) and the figures are printed side by side. Without DISPLAY it starts
itself again under xvfb-run. Not part of the test command: timings depend on
the machine and on what else runs on it.
"""
import argparse
import contextlib
import os
import signal
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from selenium.webdriver.remote.remote_connection import RemoteConnection  # noqa: E402

import app_session  # noqa: E402
from page_helpers import nav  # noqa: E402

MIB = 1024 * 1024
# A frozen page must not freeze the benchmark with it.
CALL_TIMEOUT_S = 30
LONG_LINE_LIMIT_S = 60
SETTLE_S = 3
AFTER_S = 10

# Installed into the page: a second "vpn-log" listener that checks numbering,
# and a loop of get_status calls that records round trips and timer stalls.
PROBE = r"""
const [mode, expected, done] = arguments;
const b = window.__bench = {
  received: 0, disorder: 0, skipped: 0, notices: 0, prev: 0,
  tStart: 0, tLast: 0, tShown: 0, rts: [], stalls: [], running: true,
};
const skipped = / (\d+) lines skipped/;
window.bridge.listen('vpn-log', (e) => {
  const line = e.payload;
  if (mode === 'flood') {
    if (line.startsWith('[OUT] line ')) {
      const n = Number(line.slice(11));
      b.received++;
      if (n <= b.prev) b.disorder++;
      b.prev = n;
      if (n === expected) b.tLast = performance.now();
    } else {
      const m = skipped.exec(line);
      if (m) { b.notices++; b.skipped += Number(m[1]); }
    }
  } else {
    b.received++;
  }
}).then(() => {
  (async () => {
    while (b.running) {
      const t0 = performance.now();
      await window.bridge.invoke('get_status', {});
      const t1 = performance.now();
      b.rts.push([t0, t1 - t0]);
      // How late a 5 ms timer fires tells how long the page itself was busy.
      await new Promise((r) => setTimeout(r, 5));
      b.stalls.push([t1, performance.now() - t1 - 5]);
    }
  })();
  if (mode === 'long') {
    // The last line is shown once the Logs page's last row holds it.
    const watch = () => {
      const rows = document.querySelectorAll('.log-line');
      const row = rows[rows.length - 1];
      const text = row && row.childNodes[1] ? row.childNodes[1].data : '';
      if (text.startsWith(expected)) { b.tShown = performance.now(); return; }
      if (b.running) requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  }
  done(true);
}, (e) => done(String(e)));
"""

START = """
const b = window.__bench;
b.tStart = performance.now();
window.bridge.invoke('start_client', {server: 's', authKey: 'k', fullTunnel: false})
  .catch((e) => { b.startError = String(e); });
"""

SUMMARY = """
const b = window.__bench;
b.running = false;
const end = b.tLast || b.tShown || performance.now();
const during = (xs) => xs.filter(([t]) => t >= b.tStart && t <= end).map(([, d]) => d);
return {received: b.received, disorder: b.disorder, skipped: b.skipped, notices: b.notices,
        tStart: b.tStart, tLast: b.tLast, tShown: b.tShown,
        rts: during(b.rts), stalls: during(b.stalls), startError: b.startError || null};
"""


def memory_kib(pid, fields=("Pss",)):
    """Sum of these fields of /proc/PID/smaps_rollup, in KiB."""
    try:
        total = 0
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in fields:
                    total += int(rest.split()[0])
        return total
    except (OSError, ValueError):
        return None


def pss_kib(pid):
    return memory_kib(pid)


def private_kib(pid):
    """What the process alone holds: PSS also counts a share of libraries
    mapped by other processes, which varies with what else runs."""
    return memory_kib(pid, ("Private_Clean", "Private_Dirty"))


class PssSampler:
    """Samples the PSS of some processes every 100 ms in the background."""

    def __init__(self, pids_of):
        self._pids_of = pids_of
        self.peak = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            for name, pid in self._pids_of().items():
                for label, value in ((name, pss_kib(pid) if pid else None),
                                     (name + " private", private_kib(pid) if pid else None)):
                    if value is not None:
                        self.peak[label] = max(self.peak.get(label, 0), value)
            self._stop.wait(0.1)

    def stop(self):
        self._stop.set()
        self._thread.join()


def kill_quietly(pid):
    with contextlib.suppress(ProcessLookupError, TypeError):
        os.kill(pid, signal.SIGKILL)


class Run:
    """One program under the driver with a scenario's core, cleaned up whatever happens."""

    def __init__(self, gui, fake, env):
        self.env = {"TARNO_BIN": os.path.abspath(fake), **env}
        self.app = app_session.start_app(self.env, gui=gui)
        self.gui_pid = self.app.program_pid()
        self.web_pid = (self.app.web_process_pids() or [None])[0]
        self.core_pids = []

    def pids(self):
        return {"gui": self.gui_pid, "web": self.web_pid}

    def note_core(self):
        self.core_pids = app_session.child_pids(self.gui_pid, os.path.basename(self.env["TARNO_BIN"]))

    def close(self):
        # A web process busy laying out a huge line would not notice at once
        # that its program is gone.
        kill_quietly(self.web_pid)
        kill_quietly(self.gui_pid)
        for pid in self.core_pids:
            kill_quietly(pid)
        self.app.close()


def wait_in_page(run, field, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if run.app.driver.execute_script(f"return window.__bench.{field}"):
            return True
        run.note_core()
        time.sleep(0.2)
    return False


def flood(gui, fake, lines):
    run = Run(gui, fake, {"FAKE_TARNO_FLOOD": str(lines)})
    try:
        time.sleep(SETTLE_S)
        before = pss_kib(run.gui_pid)
        private_before = private_kib(run.gui_pid)
        assert run.app.driver.execute_async_script(PROBE, "flood", lines) is True
        sampler = PssSampler(run.pids)
        run.app.driver.execute_script(START)
        # Generous: the slowest builds take well under 2 µs a line.
        reached = wait_in_page(run, "tLast", 30 + lines / 50_000)
        r = run.app.driver.execute_script(SUMMARY)
        if reached:
            time.sleep(AFTER_S)
        after = pss_kib(run.gui_pid)
        private_after = private_kib(run.gui_pid)
        sampler.stop()
        seconds = (r["tLast"] - r["tStart"]) / 1000 if reached else None
        return {
            "lines/s": round(lines / seconds) if seconds else "never finished",
            # Differs from lines/s once lines are skipped.
            "lines shown/s": round(r["received"] / seconds) if seconds else "-",
            "lines lost": lines - r["received"],
            "skipped (notices)": f"{r['skipped']} ({r['notices']})",
            "out of order": r["disorder"],
            "get_status median ms": ms(statistics.median(r["rts"])) if r["rts"] else "-",
            "get_status worst ms": ms(max(r["rts"])) if r["rts"] else "-",
            "calls during flood": len(r["rts"]),
            "page timer worst stall ms": ms(max(r["stalls"])) if r["stalls"] else "-",
            "PSS before MiB": mib(before),
            "PSS peak MiB": mib(sampler.peak.get("gui")),
            "PSS 10 s after MiB": mib(after),
            "private before MiB": mib(private_before),
            "private peak MiB": mib(sampler.peak.get("gui private")),
            "private 10 s after MiB": mib(private_after),
        }
    finally:
        run.close()


def long_lines(gui, fake, length, count):
    env = {"FAKE_TARNO_LONG_LINE": str(length), "FAKE_TARNO_HANG": "1"}
    if count > 1:
        env["FAKE_TARNO_LONG_LINE_COUNT"] = str(count)
    expected = f"[OUT] {count} a" if count > 1 else "[OUT] aaaa"
    run = Run(gui, fake, env)
    sampler = None
    try:
        nav(run.app, "Logs")
        time.sleep(SETTLE_S)
        assert run.app.driver.execute_async_script(PROBE, "long", expected) is True
        sampler = PssSampler(run.pids)
        run.app.driver.execute_script(START)
        shown = wait_in_page(run, "tShown", LONG_LINE_LIMIT_S)
        r = run.app.driver.execute_script(SUMMARY)
        return {
            "get_status worst ms": ms(max(r["rts"])) if r["rts"] else "-",
            "page timer worst stall ms": ms(max(r["stalls"])) if r["stalls"] else "-",
            "last line shown after s": round((r["tShown"] - r["tStart"]) / 1000, 2)
            if shown else f"not within {LONG_LINE_LIMIT_S}",
            "PSS peak MiB (program)": mib(sampler.peak.get("gui")),
            "PSS peak MiB (web process)": mib(sampler.peak.get("web")),
        }
    except Exception as e:  # a frozen page times out the driver's calls
        frozen = "timed out" in str(e).lower() or "timeout" in type(e).__name__.lower()
        return {"failed": f"frozen, >{CALL_TIMEOUT_S} s" if frozen
                else f"{type(e).__name__}: {str(e).splitlines()[0][:60] if str(e) else ''}",
                "PSS peak MiB (program)": mib(sampler.peak.get("gui")) if sampler else "-",
                "PSS peak MiB (web process)": mib(sampler.peak.get("web")) if sampler else "-"}
    finally:
        if sampler:
            sampler.stop()
        run.close()


def ms(x):
    return round(x, 1)


def mib(kib):
    return round(kib / 1024, 1) if kib is not None else "-"


def print_table(title, columns):
    """columns: [(label, [result dict per run])]"""
    print(f"\n== {title}")
    keys = []
    for _, runs in columns:
        for r in runs:
            keys += [k for k in r if k not in keys]
    width = max(len(k) for k in keys) + 2
    header = "".join(f"{label:>24}" for label, runs in columns for _ in runs)
    print(" " * width + header)
    for k in keys:
        cells = "".join(f"{str(r.get(k, '-')):>24}" for _, runs in columns for r in runs)
        print(f"{k:<{width}}{cells}")
    sys.stdout.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--gui", required=True)
    p.add_argument("--fake", required=True)
    p.add_argument("--baseline-gui")
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--floods", default="1000000,10000000")
    p.add_argument("--only", choices=["flood", "long"])
    p.add_argument("--match", help="run only the scenarios whose title holds this text")
    args = p.parse_args()

    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24",
                               sys.executable, *sys.argv])
    RemoteConnection.set_timeout(CALL_TIMEOUT_S)

    builds = [("baseline", args.baseline_gui)] if args.baseline_gui else []
    builds.append(("this build", args.gui))
    scenarios = []
    if args.only != "long":
        for n in (int(x) for x in args.floods.split(",") if x):
            scenarios.append((f"flood of {n:,} lines, page only listening",
                              lambda gui, n=n: flood(gui, args.fake, n)))
    if args.only != "flood":
        scenarios.append(("one line of 64 MiB, Logs page shown",
                          lambda gui: long_lines(gui, args.fake, 64 * MIB, 1)))
        scenarios.append(("1000 lines of 1 MiB, Logs page shown",
                          lambda gui: long_lines(gui, args.fake, MIB, 1000)))
        scenarios.append(("1000 lines of 48 KiB, Logs page shown",
                          lambda gui: long_lines(gui, args.fake, 48 * 1024, 1000)))
    if args.match:
        scenarios = [s for s in scenarios if args.match in s[0]]

    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at start; "
          "shared with other work, so timings are noisy")
    for title, scenario in scenarios:
        results = {label: [] for label, _ in builds}
        for _ in range(args.runs):
            for label, gui in builds:
                results[label].append(scenario(gui))
        print_table(title, [(label, results[label]) for label, _ in builds])


if __name__ == "__main__":
    main()
