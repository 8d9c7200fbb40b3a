"""A start into the status icon (--hidden) against a shown start, with the
bare window (bench/baseline) as the reference. Run through
bench/hidden_start.sh, which builds what is needed and provides the X server.

Per round:
- memory, side by side: the bare window and, for each program measured, one
  shown start and one hidden start run at the same time; after 6 s idle the
  PSS of each whole process tree is taken;
- time, one after the other in alternating order: exec to the first answered
  call for the bare window and a shown start; for a hidden start, from "Show"
  clicked in the status icon's menu to the first answered call after it.

Each program runs on a private session bus of its own with a status-icon host
(tests/e2e/sni_watcher.py), so a hidden start stays hidden, and with runtime
and configuration directories of its own; no core is started. Calls are
noted by the mark library (bench/marks/first_reply_mark.cc), the same for
every program. Several --program LABEL=PATH (e.g. before and after a change)
are measured in the same run.
"""
import argparse
import contextlib
import datetime
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from gi.repository import GLib

from bench import MiB, tree_memory

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from session_bus import SessionBus, wait_for  # noqa: E402

IDLE_SECONDS = 6
SHOW_LABEL = "Show tarno VPN"
WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher")


class Run:
    """One program started through bench/launch.sh (exec mark, mark library),
    in a process group of its own; for tarno-gui, on a bus of its own."""

    def __init__(self, args, binary, argv=(), with_bus=False):
        self.work = tempfile.mkdtemp(prefix="bench-hidden-")
        self.marks = os.path.join(self.work, "marks")
        self.bus = None
        env = dict(os.environ, BENCH_MARKS_FILE=self.marks, BENCH_TARGET=binary,
                   BENCH_MARK_LIB=args.mark_lib, NO_AT_BRIDGE="1",
                   DBUS_SESSION_BUS_ADDRESS="disabled:")
        if with_bus:
            self.bus = SessionBus(self.work)
            self.bus.start_watcher()
            for d in ("run", "config"):
                os.mkdir(os.path.join(self.work, d), 0o700)
            env.update(self.bus.env(), TARNO_BIN=args.fake_core,
                       XDG_RUNTIME_DIR=os.path.join(self.work, "run"),
                       XDG_CONFIG_HOME=os.path.join(self.work, "config"))
        self.proc = subprocess.Popen([os.path.join(HERE, "launch.sh"), *argv], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)

    def marks_seen(self):
        marks = {}
        with contextlib.suppress(OSError), open(self.marks) as f:
            for line in f:
                key, value = line.split()
                marks.setdefault(key, int(value))
        return marks

    def first_reply(self):
        return wait_for(lambda: self.marks_seen().get("first-reply"), timeout=60, message="the first reply")

    def icon_menu(self):
        """(bus name, menu path) of the registered status icon."""
        items = wait_for(lambda: self.bus.properties(*WATCHER)["RegisteredStatusNotifierItems"],
                         timeout=60, message="the status icon")
        name, _, path = items[0].partition("/")
        props = self.bus.properties(name, "/" + path, "org.kde.StatusNotifierItem")
        return name, props["Menu"]

    def click_show(self):
        """Clicks "Show" in the icon's menu; returns the moment (epoch ns)."""
        name, menu = self.icon_menu()
        _, (_, _, children) = self.bus.call(name, menu, "com.canonical.dbusmenu", "GetLayout",
                                            (0, -1, []), "(iias)")
        item = next(i for i, p, _ in children if p.get("label") == SHOW_LABEL)
        clicked = time.time_ns()
        self.bus.call(name, menu, "com.canonical.dbusmenu", "Event",
                      (item, "clicked", GLib.Variant("i", 0), 0), "(isvu)")
        return clicked

    def pss_mib(self):
        return tree_memory(self.proc.pid, "Pss") / MiB

    def close(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if self.bus:
            self.bus.close()
        shutil.rmtree(self.work, ignore_errors=True)


def start_bare(args):
    run = Run(args, args.bare)
    run.first_reply()
    return run


def start_shown(args, program):
    run = Run(args, program, with_bus=True)
    run.first_reply()
    return run


def start_hidden(args, program):
    run = Run(args, program, ["--hidden"], with_bus=True)
    run.icon_menu()
    return run


def memory_round(args):
    """{column: PSS MiB} with every program running at once."""
    runs = {}
    try:
        runs["bare window"] = start_bare(args)
        for label, program in args.programs:
            runs[f"{label} shown"] = start_shown(args, program)
            runs[f"{label} hidden"] = start_hidden(args, program)
        time.sleep(IDLE_SECONDS)
        return {column: run.pss_mib() for column, run in runs.items()}
    finally:
        for run in runs.values():
            run.close()


def time_to_reply(args, column):
    """ms from exec (a hidden start: from Show) to the first answered call,
    and whether the page had answered before Show."""
    if column == "bare window":
        run = Run(args, args.bare)
    else:
        label, kind = column.rsplit(" ", 1)
        program = dict(args.programs)[label]
        run = Run(args, program, ["--hidden"] if kind == "hidden" else [], with_bus=True)
    try:
        if column.endswith(" hidden"):
            run.icon_menu()
            # As a user would: some time after the start.
            time.sleep(1)
            clicked = run.click_show()
            replied = run.first_reply()
            return max(0, replied - clicked) / 1e6, replied < clicked
        replied = run.first_reply()
        return (replied - run.marks_seen()["exec"]) / 1e6, False
    finally:
        run.close()


def fmt(v):
    return f"{v:.0f}" if abs(v) >= 100 else f"{v:.1f}"


def triple(values):
    if not values:
        return "-"
    return f"{fmt(min(values))} / {fmt(statistics.median(values))} / {fmt(max(values))}"


def report(columns, figures, before_show, rounds):
    med = {key: {c: statistics.median(v) for c, v in cols.items() if v} for key, cols in figures.items()}
    header = ["figure", "unit", *columns]
    rows = [["PSS of the tree after 6 s idle, side by side", "MiB",
             *(triple(figures["pss"][c]) for c in columns)],
            ["first answered call: from exec; hidden: from Show", "ms",
             *(triple(figures["reply"][c]) for c in columns)]]
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    out = [f"{rounds} rounds; min / median / max", "",
           "| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |",
           "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in rows]
    out.append("")
    bare_pss, bare_reply = med["pss"]["bare window"], med["reply"]["bare window"]
    for label in dict.fromkeys(c.rsplit(" ", 1)[0] for c in columns[1:]):
        shown, hidden = f"{label} shown", f"{label} hidden"
        out.append(f"{label}: hidden / shown PSS {med['pss'][hidden] / med['pss'][shown]:.2f} (target <= 0.30); "
                   f"shown / bare PSS {med['pss'][shown] / bare_pss:.2f}, hidden / bare {med['pss'][hidden] / bare_pss:.2f}")
        note = (f" ({before_show[label]} of {rounds} rounds: the page had answered before Show, so 0)"
                if before_show[label] else "")
        out.append(f"{label}: Show to reply / shown start to reply "
                   f"{med['reply'][hidden] / med['reply'][shown]:.2f} (target <= 1.00); "
                   f"/ bare start {med['reply'][hidden] / bare_reply:.2f}{note}")
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="the benchmark build directory (bare window, mark library)")
    p.add_argument("--program", action="append", default=[], metavar="LABEL=PATH",
                   help="a tarno-gui to measure (default: current=the build's)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--label", default="", help="a note stored with the results")
    args = p.parse_args()
    build = os.path.abspath(args.build)
    args.bare = f"{build}/bench/bare-window"
    args.mark_lib = f"{build}/bench/libfirst-reply-mark.so"
    args.fake_core = f"{build}/tests/fake-tarno"
    specs = args.program or [f"current={build}/backend/tarno-gui"]
    args.programs = [(label, os.path.abspath(path)) for label, _, path in (s.partition("=") for s in specs)]

    columns = ["bare window"] + [f"{label} {kind}" for label, _ in args.programs for kind in ("shown", "hidden")]
    figures = {"pss": {c: [] for c in columns}, "reply": {c: [] for c in columns}}
    before_show = {label: 0 for label, _ in args.programs}
    for r in range(args.rounds):
        print(f"round {r + 1}/{args.rounds}: side by side", file=sys.stderr, flush=True)
        for column, pss in memory_round(args).items():
            figures["pss"][column].append(pss)
        order = columns if r % 2 == 0 else list(reversed(columns))
        for column in order:
            print(f"round {r + 1}/{args.rounds}: {column}", file=sys.stderr, flush=True)
            ms, early = time_to_reply(args, column)
            figures["reply"][column].append(ms)
            if early:
                before_show[column.rsplit(" ", 1)[0]] += 1
    table = report(columns, figures, before_show, args.rounds)
    print(table)
    results = os.path.join(HERE, "results")
    os.makedirs(results, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    with open(os.path.join(results, f"hidden-start-{stamp}.json"), "w") as f:
        json.dump({"when": stamp, "label": args.label, "programs": args.programs, "rounds": args.rounds,
                   "machine": {"cores": os.cpu_count(), "load": os.getloadavg()},
                   "figures": figures, "table": table}, f, indent=1)
    print(f"\nresults: bench/results/hidden-start-{stamp}.json", file=sys.stderr)


if __name__ == "__main__":
    main()
