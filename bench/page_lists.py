#!/usr/bin/python3
"""The page's long lists, program against program: the Logs filter and the
Keys page loading a 100,000-line keys file.

Runs these figures of the suite (bench.py) alone: the slowest keystroke of a
filter over the Logs page's 1,000 lines and the longest frame while typing
(programs with the filter only); how
long until the key list is shown after Load, the longest stall meanwhile (the
page's own heartbeat or an awaited get_status call, whichever is longer) and
the same for scrolling to the last key. Each round starts every program
afresh, in alternating order, and the table shows min / median / max per
program side by side.

  bench/page_lists.py --program after=build/bench/backend/tarno-gui \\
      --program before=OTHER/backend/tarno-gui --fake build/bench/tests/fake-tarno [--rounds 3]

The programs must be built with -DENABLE_AUTOMATION=ON. Without DISPLAY it
starts itself again under xvfb-run. Timings on a shared machine are noisy.
"""
import argparse
import os
import shutil
import sys
import tempfile
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench  # noqa: E402

FIGURES = [
    ("logs_filter_keystroke_ms", "Logs filter of 1,000 lines, worst key, ms"),
    ("logs_filter_frame_ms", "  longest frame while typing, ms"),
    ("keys_100k_shown_ms", "100,000 keys shown after Load, ms"),
    ("keys_100k_stall_ms", "longest stall meanwhile, ms"),
    ("keys_100k_page_stall_ms", "  of which the page's own (heartbeat), ms"),
    ("keys_scroll_to_last_ms", "scroll to the last key, ms"),
    ("keys_scroll_stall_ms", "longest stall meanwhile, ms"),
]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--program", action="append", required=True, metavar="LABEL=PATH")
    p.add_argument("--fake", required=True)
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", sys.executable, *sys.argv])
    programs = [tuple(x.split("=", 1)) for x in args.program]

    work = tempfile.mkdtemp(prefix="bench-keys-")
    keys_file = os.path.join(work, "keys.txt")
    bench.make_keys_file(keys_file)
    runs = {label: [] for label, _ in programs}
    try:
        for r in range(args.rounds):
            order = programs if r % 2 == 0 else list(reversed(programs))
            for label, path in order:
                print(f"round {r + 1}/{args.rounds}: {label}", file=sys.stderr, flush=True)
                # No first-reply mark is needed here: an empty preload.
                opts = types.SimpleNamespace(program=os.path.abspath(path), mark_lib="",
                                             fake_core=os.path.abspath(args.fake))
                s = bench.open_program(opts, "tarno-gui")
                try:
                    out = {}
                    # The burst of 100,000 lines, all delivered before anything is measured.
                    s.js_async("const d = arguments[0]; window.bridge.invoke('start_client', "
                               "{server: 's', authKey: 'k', fullTunnel: false}).then(d, d);")
                    s.js(bench.CLICK_JS + "click('nav .nav-btn', '\\u2261');")
                    s.wait(lambda: s.js(bench.LAST_LOG_LINE_JS) == f"[OUT] line {bench.BURST_LINES}", 120,
                           "the burst's last line")
                    if s.js("return !!document.querySelector('.log-tools input')"):
                        out.update(bench.measure_filter(s))
                    s.js_async("const d = arguments[0]; window.bridge.invoke('stop_vpn', {}).then(d, d);")
                    out.update(bench.measure_keys(s, keys_file))
                    runs[label].append(out)
                finally:
                    s.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"{args.rounds} rounds; min / median / max; load average {os.getloadavg()[0]:.1f} at the end "
          "(shared machine: noisy)")
    width = max(len(label) for _, label in FIGURES) + 2
    print(" " * width + "".join(f"{label:>26}" for label, _ in programs))
    for key, label in FIGURES:
        cells = "".join(f"{bench.triple([x[key] for x in runs[name] if key in x]):>26}" for name, _ in programs)
        print(f"{label:<{width}}{cells}")


if __name__ == "__main__":
    main()
