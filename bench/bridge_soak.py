#!/usr/bin/python3
"""Soak through the real bridge: start/stop cycles and get_status calls made
by the page in the running window, with the program's descriptors, threads,
zombie children and memory read from /proc before, during and after.

The program is the end-to-end build (-DENABLE_AUTOMATION=ON) driven by
WebKitWebDriver under Xvfb, started as tests/e2e does it, with the stand-in
core in its plausible mode (it logs a few lines and keeps running). The page
makes the calls itself, awaiting each, in batches of one script each.

Usage: bench/bridge_soak.sh [CYCLES] [STATUS_CALLS]   (2000 and 20000)
Environment: TARNO_GUI and FAKE_TARNO, as for tests/e2e.
Exit status 0 when descriptors, threads and zombies are back where they were
after the warm-up (100 cycles, 1000 calls) and no core is left; memory is
printed, not judged.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))

from app_session import FAKE_TARNO, start_app  # noqa: E402

CLIENT = {"server": "vpn.example.net:443", "authKey": "tarno-k", "fullTunnel": False}
SERVER = {"listen": "0.0.0.0:443", "tunIp": "10.77.0.1/24", "keysFile": "/nonexistent/keys.txt",
          "nat": True}

# Runs `n` start/stop cycles (client and server in turn), or `n` status
# calls, awaiting each call; fails on the first failed reply.
BATCH = """
const [kind, n, client, server, done] = arguments;
(async () => {
  const call = async (name, args) => {
    try { return await window.bridge.invoke(name, args); }
    catch (e) { throw new Error(name + ': ' + e); }
  };
  for (let i = 0; i < n; i++) {
    if (kind === 'cycles') {
      await call(i % 2 ? 'start_server' : 'start_client', i % 2 ? server : client);
      await call('stop_vpn', {});
    } else {
      await call('get_status', {});
    }
  }
})().then(() => done(null), (e) => done(String(e)));
"""


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def stat_of(pid):
    """(comm, state, ppid) of a process, or None when it is gone."""
    text = read(f"/proc/{pid}/stat")
    if not text:
        return None
    comm = text[text.index("(") + 1:text.rindex(")")]
    state, ppid = text[text.rindex(")") + 2:].split()[:2]
    return comm, state, int(ppid)


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            s = stat_of(int(entry))
            if s and s[2] == pid:
                out.append((int(entry), s[0], s[1]))
    return out


def kib(pid, file, field):
    for line in read(f"/proc/{pid}/{file}").splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return -1


def sample(pid):
    kids = children(pid)
    web = [k for k, comm, _ in kids if comm.startswith("WebKit")]
    return {
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "threads": kib(pid, "status", "Threads"),
        "zombies": sum(1 for _, _, state in kids if state == "Z"),
        "cores": sum(1 for _, comm, state in kids if comm.startswith("fake-tarno") and state != "Z"),
        "rss": kib(pid, "status", "VmRSS"),
        "pss": kib(pid, "smaps_rollup", "Pss"),
        "web_pss": sum(kib(k, "smaps_rollup", "Pss") for k in web),
    }


def flat(warm, now):
    """Descriptors, threads and zombies no higher than at the warm sample, no core."""
    return all(now[k] <= warm[k] for k in ("fds", "threads", "zombies")) and now["cores"] == 0


def find_program(driver_pid, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for pid, comm, _ in children(driver_pid):
            if comm.startswith("tarno-gui"):
                return pid
        time.sleep(0.05)
    raise RuntimeError("the program is not a child of WebKitWebDriver")


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    status_calls = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    for name in [n for n in os.environ if n.startswith("FAKE_TARNO_")]:
        del os.environ[name]  # the plausible core, not a test scenario

    app = start_app({"TARNO_BIN": os.path.abspath(FAKE_TARNO)})
    try:
        app.driver.set_script_timeout(3600)
        pid = find_program(app._driver_proc.pid)
        rows = []
        done = {"cycles": 0, "status": 0}

        def run(kind, n):
            started = time.monotonic()
            error = app.driver.execute_async_script(BATCH, kind, n, CLIENT, SERVER)
            if error:
                raise RuntimeError(error)
            done[kind] += n
            return time.monotonic() - started

        def record(phase, seconds=None):
            row = dict(sample(pid), phase=phase, cycles=done["cycles"], status=done["status"],
                       seconds=seconds)
            rows.append(row)
            print("{phase:<9} cycles {cycles:>5}  status {status:>6}  fds {fds:>3}  threads {threads:>3}  "
                  "zombies {zombies}  cores {cores}  rss {rss:>7} KiB  pss {pss:>7} KiB  "
                  "web pss {web_pss:>7} KiB{extra}".format(
                      **row, extra="" if seconds is None else f"  ({seconds:.1f} s)"), flush=True)
            return row

        def with_core_running(phase):
            app.invoke("start_client", CLIENT)
            time.sleep(0.3)  # let it log its first lines
            record(phase)
            app.invoke("stop_vpn", {})

        record("before")
        # Some things start only a while after the window opens (WebKit's
        # memory monitor opens /proc and cgroup files after some seconds):
        # the verdict compares with figures taken after them.
        run("cycles", 100)
        run("status", 1000)
        time.sleep(5)
        warm = record("warm")
        done.update(cycles=0, status=0)
        batch = max(cycles // 8, 1)
        while done["cycles"] < cycles:
            record("cycles", run("cycles", min(batch, cycles - done["cycles"])))
            with_core_running("running")
        batch = max(status_calls // 4, 1)
        while done["status"] < status_calls:
            record("status", run("status", min(batch, status_calls - done["status"])))
        record("after")
        # The last readers end with their core's pipes, and idle GLib
        # workers after some seconds.
        deadline = time.monotonic() + 30
        settled = sample(pid)
        while not flat(warm, settled) and time.monotonic() < deadline:
            time.sleep(0.5)
            settled = sample(pid)
        after = record("settled")

        cycle_rows = [r for r in rows if r["phase"] == "cycles"]
        status_rows = [r for r in rows if r["phase"] == "status"]
        per_cycle = sum(r["seconds"] for r in cycle_rows) / max(done["cycles"], 1) * 1000
        per_status = sum(r["seconds"] for r in status_rows) / max(done["status"], 1) * 1000
        print(f"\n{done['cycles']} start/stop cycles, {per_cycle:.2f} ms each; "
              f"{done['status']} get_status calls, {per_status:.3f} ms each")
        print("            warm    settled     change")
        for key, unit in [("fds", ""), ("threads", ""), ("zombies", ""), ("cores", ""),
                          ("rss", " KiB"), ("pss", " KiB"), ("web_pss", " KiB")]:
            print(f"{key:<9} {warm[key]:>8} {after[key]:>10} {after[key] - warm[key]:>+10}{unit}")
        peak = max(r["rss"] for r in rows)
        print(f"peak rss {peak} KiB")
        ok = flat(warm, after)
        print("flat: descriptors, threads and zombies back to the warm figures" if ok else "NOT FLAT")
        return 0 if ok else 1
    finally:
        app.close()


if __name__ == "__main__":
    sys.exit(main())
