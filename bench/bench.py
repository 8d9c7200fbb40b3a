"""Measures tarno-gui side by side with the bare platform (bench/baseline) and,
for memory, with chromium showing the same page. Run through bench/run.sh,
which builds what is needed and provides the X server.

Every figure is taken in several rounds; within a round the programs run one
after the other, in alternating order, so a noisy machine hurts both alike.
Prints one table (min / median / max per program and the ratio of the medians
to the bare window) and writes the raw figures as JSON to bench/results/.
"""
import argparse
import contextlib
import datetime
import functools
import http.server
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.common.options import ArgOptions

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BURST_LINES = 100_000
KEYS_LINES = 100_000
ROUND_TRIPS = 2_000
POLLS = 3_000
IDLE_SECONDS = 6
MiB = 1024 * 1024
# The lines the page holds of a burst, from the figures' one home.
with open(os.path.join(ROOT, "limits.json"), encoding="utf-8") as _limits:
    LOG_LINES = json.load(_limits)["log_lines"]


# ---------------------------------------------------------------- processes

def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            kids.append(int(entry))
    return kids


def process_tree(pid):
    """pid and all its descendants (the program, its web and network processes)."""
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children_of(p))
    return tree


def tree_memory(pid, field):
    """Sum of one smaps_rollup field (Pss, Rss) over the tree, in bytes."""
    total = 0
    for p in process_tree(pid):
        with contextlib.suppress(OSError), open(f"/proc/{p}/smaps_rollup") as f:
            for line in f:
                if line.startswith(field + ":"):
                    total += int(line.split()[1]) * 1024
    return total


def tree_cpu_ticks(pids):
    total = 0
    for p in pids:
        with contextlib.suppress(OSError), open(f"/proc/{p}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the driver exited early")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 0.2):
            return
        time.sleep(0.02)
    raise RuntimeError("the driver did not start")


# ---------------------------------------------------------------- page scripts

ROUND_TRIP_JS = """
const [n, done] = arguments;
(async () => {
  await window.bridge.invoke('get_status', {});
  const t0 = performance.now();
  for (let i = 0; i < n; i++) await window.bridge.invoke('get_status', {});
  done((performance.now() - t0) * 1000 / n);
})().catch((e) => done('failed: ' + e));
"""

FIRST_PAINT_JS = """
const paint = performance.getEntriesByType('paint');
const fcp = paint.find((e) => e.name === 'first-contentful-paint') || paint[0];
return fcp ? performance.timeOrigin + fcp.startTime : null;
"""

LISTEN_JS = """
const done = arguments[0];
window.benchLast = null;
window.bridge.listen('vpn-log', (e) => { window.benchLast = e.payload; }).then(() => done(true));
"""

# Watches the page while an action runs: the longest gap of a setTimeout
# heartbeat (the web process's main thread) and the longest awaited call
# (the program's main thread too). `ready` is a function source returning true
# once the action's result is on screen; the time is taken at the next frame.
WATCH_JS = """
const [action, ready, tail, done] = arguments;
const isReady = new Function(ready);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let stop = false, beat = 0, call = 0, last = performance.now();
const tick = () => {
  const now = performance.now();
  beat = Math.max(beat, now - last);
  last = now;
  if (!stop) setTimeout(tick, 0);
};
setTimeout(tick, 0);
(async () => {
  while (!stop) {
    const t = performance.now();
    await window.bridge.invoke('get_status', {});
    call = Math.max(call, performance.now() - t);
    await sleep(10);
  }
})();
(async () => {
  await sleep(300);
  const t0 = performance.now();
  new Function(action)();
  while (!isReady()) await new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => requestAnimationFrame(r));
  const shown = performance.now() - t0;
  await sleep(tail);
  stop = true;
  done({ shown, stall: Math.max(beat, call), beat, call });
})().catch((e) => { stop = true; done({ error: String(e) }); });
"""

CLICK_JS = """
const click = (selector, text) => {
  for (const b of document.querySelectorAll(selector))
    if (b.textContent.trim().startsWith(text)) return b.click();
  throw new Error('no button ' + text);
};
"""


# The bare window's floor for the Logs page: the same lines, with the same
# rules, put into its document at once and scrolled to the end.
BARE_LOGS_JS = r"""
const style = document.createElement('style');
style.textContent = `
  .log-output { position: fixed; left: 220px; top: 76px; width: 680px; bottom: 0; overflow-y: auto;
    padding: 12px 16px; background: #040408; font-size: 12px; line-height: 1.7;
    font-family: 'JetBrains Mono', 'Fira Code', 'Cascadia Code', Consolas, monospace; }
  .log-line { color: #7878a8; white-space: pre-wrap; word-break: break-all; padding: 0 4px; border-radius: 3px; }
  .log-num { display: inline-block; width: 44px; color: #333355; user-select: none; margin-right: 10px; text-align: right; }`;
document.head.appendChild(style);
const out = document.createElement('div');
out.className = 'log-output';
const rows = document.createDocumentFragment();
for (let i = 1; i <= LOG_LINES; i++) {
  const line = document.createElement('div');
  line.className = 'log-line';
  const num = document.createElement('span');
  num.className = 'log-num';
  num.textContent = String(i).padStart(4);
  line.append(num, `[OUT] line ${FIRST_SHOWN - 1 + i}`);
  rows.appendChild(line);
}
const end = document.createElement('div');
rows.appendChild(end);
out.appendChild(rows);
document.body.appendChild(out);
end.scrollIntoView({ block: 'end', behavior: 'auto' });
""".replace("LOG_LINES", str(LOG_LINES)).replace("FIRST_SHOWN", str(BURST_LINES - LOG_LINES + 1))


# ---------------------------------------------------------------- one session

class Session:
    """One program started by WebKitWebDriver through bench/launch.sh."""

    def __init__(self, args, name, binary, browser_name, env):
        self.name = name
        self.marks = tempfile.NamedTemporaryFile(prefix="bench-marks-", delete=False).name
        full_env = dict(os.environ, BENCH_MARKS_FILE=self.marks, BENCH_TARGET=binary,
                        BENCH_MARK_LIB=args.mark_lib, **env)
        port = free_port()
        self.driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=full_env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(port, self.driver_proc)
        options = ArgOptions()
        options.set_capability("browserName", browser_name)
        options.set_capability("webkitgtk:browserOptions",
                               {"binary": os.path.join(HERE, "launch.sh"), "args": ["--automation"]})
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        self.driver.set_script_timeout(600)
        kids = children_of(self.driver_proc.pid)
        if len(kids) != 1:
            raise RuntimeError(f"expected one program under the driver, found {kids}")
        self.pid = kids[0]

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def js_async(self, script, *args):
        return self.driver.execute_async_script(script, *args)

    def wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.05)
        raise RuntimeError(f"{self.name}: timed out waiting for {what}")

    def read_marks(self):
        marks = {}
        with open(self.marks) as f:
            for line in f:
                key, value = line.split()
                marks.setdefault(key, int(value))
        return marks

    def close(self):
        with contextlib.suppress(Exception):
            self.driver.quit()
        self.driver_proc.terminate()
        try:
            self.driver_proc.wait(5)
        except subprocess.TimeoutExpired:
            self.driver_proc.kill()
        with contextlib.suppress(OSError):
            os.unlink(self.marks)


def open_program(args, name):
    """Starts one program and waits until its page shows the status."""
    product = name == "tarno-gui"
    env = {}
    if product:
        env = {"TARNO_BIN": args.fake_core, "FAKE_TARNO_FLOOD": str(BURST_LINES), "FAKE_TARNO_HANG": "1"}
    binary = args.program if product else args.bare
    s = Session(args, name, binary, "tarno" if product else "bare", env)
    try:
        ready_selector = ".hero-label" if product else "#status"
        s.wait(lambda: s.js(f"return document.querySelector('{ready_selector}')?.textContent")
               == "DISCONNECTED", 20, "the status on screen")
    except Exception:
        s.close()
        raise
    return s


def measure_side_by_side(args, names):
    """PSS of the programs running at the same time: libraries that they share
    with each other, and with any other WebKit program on the machine, are
    then split alike, which running them one at a time cannot promise."""
    sessions = []
    try:
        for name in names:
            sessions.append(open_program(args, name))
        time.sleep(IDLE_SECONDS)
        return {s.name: tree_memory(s.pid, "Pss") / MiB for s in sessions}
    finally:
        for s in sessions:
            s.close()


# Types into the Logs page's filter one keystroke at a time; for each, the time
# from the input event until the frame after the count has changed.
FILTER_JS = """
const [steps, done] = arguments;
const box = document.querySelector('.log-tools input');
const count = document.querySelector('.log-count');
const frame = () => new Promise((r) => requestAnimationFrame(r));
(async () => {
  // Every frame's distance from the last one while typing: a keystroke or a
  // later part of its drawing that does not fit into a frame shows here.
  let longest = 0, last = null, watching = true;
  const watch = () => {
    const now = performance.now();
    if (last !== null) longest = Math.max(longest, now - last);
    last = now;
    if (watching) requestAnimationFrame(watch);
  };
  await frame();
  requestAnimationFrame(watch);
  const keys = [];
  for (const value of steps) {
    await frame();
    await frame();
    const before = count.textContent;
    const t0 = performance.now();
    box.value = value;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    // The page draws in a microtask; then whatever layout it left.
    for (let i = 0; i < 5; i++) await Promise.resolve();
    document.body.offsetHeight;
    keys.push(performance.now() - t0);
    if (count.textContent === before) throw new Error('the count did not change with ' + value);
    for (let i = 0; i < 10; i++) await frame();
  }
  watching = false;
  done({ keys, frame: longest });
})().catch((e) => done(String(e)));
"""


LAST_LOG_LINE_JS = """
const rows = document.querySelectorAll('.log-line');
const row = rows[rows.length - 1];
return row && row.childNodes[1] ? row.childNodes[1].data : null;
"""


# The Logs page shows what it holds: its count in the header and the burst's
# last line at the bottom (a page holding more lines than it lays out at once
# draws only those in view).
PAGE_LOGS_SHOWN_JS = f"""
const title = document.querySelector('.page-subtitle');
const rows = document.querySelectorAll('.log-line');
return !!title && title.textContent === '{LOG_LINES} lines captured' && rows.length > 0 &&
  rows[rows.length - 1].textContent.endsWith('[OUT] line {BURST_LINES}');
"""


def measure_filter(s):
    """The Logs page of a started tarno-gui holding a burst's last lines, typing and
    clearing a filter: the slowest keystroke's own work (its drawing and the
    layout it leaves) and the longest frame meanwhile, rows drawn in later
    frames included; returns {figure: value}."""
    s.js(CLICK_JS + "click('nav .nav-btn', '\u2261');")
    s.wait(lambda: s.js(PAGE_LOGS_SHOWN_JS), 30, "the held lines")
    # The lines end at 100000; each step changes what is shown.
    r = s.js_async(FILTER_JS, ["line 999", "line 9999", "line 99999", "LINE 9", ""])
    if isinstance(r, str):
        raise RuntimeError(r)
    return {"logs_filter_keystroke_ms": max(r["keys"]), "logs_filter_frame_ms": r["frame"]}


def measure_keys(s, keys_file):
    """The Keys page of a started tarno-gui loading the keys file, then scrolled
    to its last key; returns {figure: value}."""
    out = {}
    # The Keys page loading a 100,000-line file.
    s.js(CLICK_JS + "click('nav .nav-btn', '\u2317');")
    s.wait(lambda: s.js("return document.querySelectorAll('main input.mono').length"), 10, "keys page")
    s.js("const i = document.querySelector('main input.mono'); i.value = arguments[0];"
         "i.dispatchEvent(new Event('input', {bubbles: true}));", keys_file)
    r = s.js_async(WATCH_JS, CLICK_JS + "click('main button', 'Load');",
                   "const h = [...document.querySelectorAll('main span')].some((e) => "
                   f"e.textContent === 'Active Keys ({KEYS_LINES})');"
                   "const row = document.querySelector('.key-row .key-value');"
                   "return h && row && row.textContent !== '';", 1000)
    out["keys_100k_shown_ms"], out["keys_100k_stall_ms"] = r["shown"], r["stall"]
    out["keys_100k_page_stall_ms"] = r["beat"]
    # Scrolling to the last key.
    r = s.js_async(WATCH_JS, "const c = document.querySelector('main.content');"
                   "c.scrollTop = c.scrollHeight;",
                   "const v = [...document.querySelectorAll('.key-value')];"
                   "const last = v[v.length - 1]; if (!last) return false;"
                   "const box = last.getBoundingClientRect();"
                   f"return last.textContent === 'key-{KEYS_LINES:06d}' && box.bottom <= innerHeight && box.top >= 0;",
                   300)
    out["keys_scroll_to_last_ms"], out["keys_scroll_stall_ms"] = r["shown"], r["stall"]
    return out


def measure_program(args, name, keys_file):
    """Runs every figure on one fresh program; returns {figure: value}."""
    product = name == "tarno-gui"
    s = open_program(args, name)
    out = {}
    started_core = False
    try:
        # (1) start-up
        marks = s.wait(lambda: (m := s.read_marks()) and "first-reply" in m and m, 10, "the reply mark")
        painted = s.wait(lambda: s.js(FIRST_PAINT_JS), 10, "the first paint")
        exec_ms = marks["exec"] / 1e6
        out["start_to_first_reply_ms"] = marks["first-reply"] / 1e6 - exec_ms
        # The first frame already shows the status (the page starts with the
        # stopped status, which the first reply confirms); if the reply comes
        # later, the frame that shows it cannot be earlier than the reply.
        out["start_to_status_frame_ms"] = max(painted, marks["first-reply"] / 1e6) - exec_ms

        # (2) memory after 6 s idle
        time.sleep(IDLE_SECONDS)
        out["pss_idle_mib"] = tree_memory(s.pid, "Pss") / MiB

        # (4) CPU while idle, the page polling on its own
        pids = process_tree(s.pid)
        ticks0, t0 = tree_cpu_ticks(pids), time.monotonic()
        time.sleep(args.cpu_seconds)
        ticks1, t1 = tree_cpu_ticks(pids), time.monotonic()
        out["idle_cpu_percent"] = 100.0 * (ticks1 - ticks0) / os.sysconf("SC_CLK_TCK") / (t1 - t0)

        # (3) round trip
        out["round_trip_us"] = s.js_async(ROUND_TRIP_JS, ROUND_TRIPS)

        # (4) resident memory over 3,000 polls, after as many to warm up
        s.js_async(ROUND_TRIP_JS, POLLS)
        rss0 = tree_memory(s.pid, "Rss")
        s.js_async(ROUND_TRIP_JS, POLLS)
        out["rss_growth_3000_polls_kib"] = (tree_memory(s.pid, "Rss") - rss0) / 1024

        # (2) memory after a 100,000-line burst
        s.js_async(LISTEN_JS)
        t0 = time.monotonic()
        if product:
            started_core = True
            s.js_async("const d = arguments[0]; window.bridge.invoke('start_client', "
                       "{server: 's', authKey: 'k', fullTunnel: false}).then(d, d);")
        else:
            s.js_async("const d = arguments[0]; window.bridge.invoke('burst', {lines: %d}).then(d, d);"
                       % BURST_LINES)
        last = f"[OUT] line {BURST_LINES}"
        s.wait(lambda: s.js("return window.benchLast") == last, 300, "the burst's last line")
        out["burst_delivered_ms"] = (time.monotonic() - t0) * 1000
        time.sleep(2)
        out["pss_after_burst_mib"] = tree_memory(s.pid, "Pss") / MiB

        if not product:
            r = s.js_async(WATCH_JS, BARE_LOGS_JS,
                           f"return document.querySelectorAll('.log-line').length === {LOG_LINES};", 500)
            out["logs_all_shown_ms"], out["logs_all_stall_ms"] = r["shown"], r["stall"]
            out["logs_all_page_stall_ms"] = r["beat"]
        if product:
            # The Logs page drawing the lines it holds at once.
            r = s.js_async(WATCH_JS, CLICK_JS + "click('nav .nav-btn', '\u2261');", PAGE_LOGS_SHOWN_JS, 500)
            out["logs_all_shown_ms"], out["logs_all_stall_ms"] = r["shown"], r["stall"]
            out["logs_all_page_stall_ms"] = r["beat"]
            if s.js("return !!document.querySelector('.log-tools input')"):
                out.update(measure_filter(s))
            out.update(measure_keys(s, keys_file))
    finally:
        if started_core:
            with contextlib.suppress(Exception):
                s.js_async("const d = arguments[0]; window.bridge.invoke('stop_vpn', {}).then(d, d);")
        s.close()
    return out


def measure_chromium(args, page_dir):
    """PSS of chromium showing the built page in an app window (no bridge there)."""
    served = threading.Event()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def end_headers(self):
            if self.path.endswith(".js"):
                served.set()
            super().end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             functools.partial(Handler, directory=page_dir))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="bench-chromium-")
    proc = subprocess.Popen(
        [args.chromium, f"--app=http://127.0.0.1:{server.server_address[1]}/index.html",
         "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
         "--window-size=900,680"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        if not served.wait(60):
            raise RuntimeError("chromium did not load the page")
        time.sleep(IDLE_SECONDS + 1)
        return {"pss_idle_mib": tree_memory(proc.pid, "Pss") / MiB}
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


# ---------------------------------------------------------------- sizes

def sizes(args, page_dir):
    out = {}
    for name, path in (("tarno-gui", args.program), ("bare", args.bare)):
        with tempfile.NamedTemporaryFile() as stripped:
            subprocess.run(["strip", "-o", stripped.name, path], check=True)
            out[f"{name} stripped"] = os.path.getsize(stripped.name)
    for root, _, files in os.walk(page_dir):
        for f in sorted(files):
            path = os.path.join(root, f)
            rel = os.path.relpath(path, page_dir)
            compressed = subprocess.run(["brotli", "-c", "-q", "11", path], check=True,
                                        capture_output=True).stdout
            out[f"{rel} raw"] = os.path.getsize(path)
            out[f"{rel} brotli"] = len(compressed)
    return out


# ---------------------------------------------------------------- report

FIGURES = [
    ("start_to_first_reply_ms", "start to first answered get_status", "ms", "<= 1.05x"),
    ("start_to_status_frame_ms", "start to first frame showing the status", "ms", "<= 1.05x"),
    ("pss_side_by_side_mib", "PSS of the tree after 6 s idle, side by side", "MiB", "<= 1.00x every run"),
    ("pss_idle_mib", "PSS of the tree after 6 s idle, alone", "MiB", ""),
    ("pss_after_burst_mib", "PSS after a 100,000-line burst", "MiB", ""),
    ("round_trip_us", "awaited get_status round trip (2,000)", "us", "<= 1.10x"),
    ("idle_cpu_percent", "CPU of the tree, idle, page polling", "% core", "<= +0.05 pt"),
    ("rss_growth_3000_polls_kib", "RSS growth over 3,000 polls", "KiB", "none"),
    ("burst_delivered_ms", "100,000-line burst delivered to the page", "ms", ""),
    ("logs_all_shown_ms", f"Logs page: {LOG_LINES:,} lines shown (bare: same DOM)", "ms", ""),
    ("logs_all_stall_ms", "Logs page: longest stall meanwhile", "ms", "<= 100"),
    ("logs_all_page_stall_ms", "  of which the page's own (heartbeat)", "ms", ""),
    ("logs_filter_keystroke_ms", f"Logs page: filter of {LOG_LINES:,} lines, worst key's own work", "ms",
     "< 16.7"),
    ("logs_filter_frame_ms", "  longest frame while typing and drawing", "ms", "~16.7"),
    ("keys_100k_shown_ms", "Keys: 100,000-line file shown after Load", "ms", "<= 2000"),
    ("keys_100k_stall_ms", "Keys: longest stall meanwhile", "ms", "<= 100"),
    ("keys_100k_page_stall_ms", "  of which the page's own (heartbeat)", "ms", ""),
    ("keys_scroll_to_last_ms", "Keys: scroll to the last key", "ms", ""),
    ("keys_scroll_stall_ms", "Keys: longest stall meanwhile", "ms", "<= 100"),
]


def fmt(v):
    if v is None:
        return "-"
    return f"{v:.0f}" if abs(v) >= 100 else f"{v:.2f}" if abs(v) < 10 else f"{v:.1f}"


def triple(values):
    if not values:
        return "-"
    return f"{fmt(min(values))} / {fmt(statistics.median(values))} / {fmt(max(values))}"


def report(runs, chromium, size_figures, rounds):
    lines = [f"{rounds} interleaved rounds; min / median / max; ratio = median tarno-gui / median bare", ""]
    header = ["figure", "unit", "bare window", "tarno-gui", "ratio", "worst round", "target"]
    rows = []
    for key, label, unit, target in FIGURES:
        bare = [r[key] for r in runs["bare"] if key in r]
        ours = [r[key] for r in runs["tarno-gui"] if key in r]
        ratio = worst = "-"
        if bare and ours and statistics.median(bare) > 0:
            ratio = f"{statistics.median(ours) / statistics.median(bare):.2f}"
            pairs = [o[key] / b[key] for o, b in zip(runs["tarno-gui"], runs["bare"])
                     if key in o and key in b and b[key] > 0]
            worst = f"{max(pairs):.2f}" if pairs else "-"
        if key == "idle_cpu_percent" and bare and ours:
            ratio = f"{statistics.median(ours) - statistics.median(bare):+.2f} pt"
            worst = f"{max(o[key] - b[key] for o, b in zip(runs['tarno-gui'], runs['bare'])):+.2f} pt"
        rows.append([label, unit, triple(bare), triple(ours), ratio, worst, target])
    if chromium:
        # Chromium shares no library with the WebKit programs: compare it with
        # them alone.
        pss = [r["pss_idle_mib"] for r in chromium]
        rows.append(["PSS, chromium app window (no bridge)", "MiB", triple(pss), "", "", "", ""])
        ratios = {}
        for name in ("bare", "tarno-gui"):
            ours = [r["pss_idle_mib"] for r in runs[name]]
            ratios[name] = f"{statistics.median(ours) / statistics.median(pss):.2f}x" if ours else "-"
        rows.append(["PSS one at a time / chromium's", "ratio", ratios["bare"], ratios["tarno-gui"], "", "",
                     "tarno-gui < 0.50x"])
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    out = ["| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |",
           "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in rows]
    lines += out + ["", "sizes (bytes): " + ", ".join(f"{k} {v}" for k, v in size_figures.items())]
    return "\n".join(lines)


def make_keys_file(path):
    with open(path, "w") as f:
        for i in range(1, KEYS_LINES + 1):
            f.write(f"key-{i:06d}\n")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", required=True, help="the benchmark build directory")
    p.add_argument("--program", help="the tarno-gui to measure (default: the build's)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--cpu-seconds", type=float, default=30)
    p.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    p.add_argument("--label", default="", help="a note stored with the results")
    args = p.parse_args()
    build = os.path.abspath(args.build)
    args.program = os.path.abspath(args.program or f"{build}/backend/tarno-gui")
    args.bare = f"{build}/bench/bare-window"
    args.mark_lib = f"{build}/bench/libfirst-reply-mark.so"
    args.fake_core = f"{build}/tests/fake-tarno"
    page_dir = f"{build}/page"

    work = tempfile.mkdtemp(prefix="bench-")
    keys_file = os.path.join(work, "keys.txt")
    make_keys_file(keys_file)
    runs = {"bare": [], "tarno-gui": []}
    chromium = []
    try:
        for r in range(args.rounds):
            order = ["bare", "tarno-gui"] if r % 2 == 0 else ["tarno-gui", "bare"]
            for name in order:
                print(f"round {r + 1}/{args.rounds}: {name}", file=sys.stderr, flush=True)
                runs[name].append(measure_program(args, name, keys_file))
            print(f"round {r + 1}/{args.rounds}: side by side", file=sys.stderr, flush=True)
            for name, pss in measure_side_by_side(args, order).items():
                runs[name][-1]["pss_side_by_side_mib"] = pss
            print(f"round {r + 1}/{args.rounds}: chromium", file=sys.stderr, flush=True)
            chromium.append(measure_chromium(args, page_dir))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    size_figures = sizes(args, page_dir)
    table = report(runs, chromium, size_figures, args.rounds)
    print(table)
    results = os.path.join(HERE, "results")
    os.makedirs(results, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    with open(os.path.join(results, f"{stamp}.json"), "w") as f:
        json.dump({"when": stamp, "label": args.label, "program": args.program,
                   "machine": {"cores": os.cpu_count(), "load": os.getloadavg(),
                               "kernel": platform.release()},
                   "rounds": args.rounds, "runs": runs, "chromium": chromium,
                   "sizes": size_figures, "table": table}, f, indent=1)
    print(f"\nresults: bench/results/{stamp}.json", file=sys.stderr)


if __name__ == "__main__":
    main()
