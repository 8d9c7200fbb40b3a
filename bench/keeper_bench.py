#!/usr/bin/env python3
"""Memory and CPU of the keeper that reads a core's output once its panel
has gone, against `cat` reading the same output (the least any reader can
cost), with a quiet core and with a chatty one; and the keeper's memory
while a panel takes over a core whose store is full (32 MiB of 48 KiB
lines), for this keeper and, with --baseline-keeper, an older one side by
side.

Usage: bench/keeper_bench.py [--seconds S] [--keeper PATH] [--core PATH]
                             [--baseline-keeper PATH] [--takeover-only]
Defaults: the build in build/release (cmake --build build/release --target
tarno-gui-keeper fake-tarno). Not part of the tests.
"""
import argparse
import contextlib
import fcntl
import glob
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
SCENARIOS = {
    "quiet core (no output)": {"FAKE_TARNO_HANG": "1"},
    "chatty core (1,100 lines/s)": {"FAKE_TARNO_TICK_MS": "1"},
}


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def keeper_pid(core_pid):
    wanted = f"--pid\0{core_pid}\0".encode()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError), open(f"/proc/{entry}/cmdline", "rb") as f:
                if wanted in f.read():
                    return int(entry)
    return None


def high(fd):
    return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 20)


def start_core(core, knobs):
    env = dict(os.environ, **knobs)
    return subprocess.Popen([core, "client"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def with_keeper(keeper, core, knobs, socket_dir=None):
    """A core whose panel has gone, read by a keeper. Returns (core, reader pid)."""
    proc = start_core(core, knobs)
    pidfd = os.pidfd_open(proc.pid)
    panel, keeper_end = socket.socketpair()
    sources = [high(proc.stdout.fileno()), high(proc.stderr.fileno()), high(pidfd), high(keeper_end.fileno())]
    actions = [(os.POSIX_SPAWN_DUP2, src, target) for src, target in zip(sources, (3, 4, 5, 6))]
    devnull = os.open(os.devnull, os.O_RDWR)
    actions += [(os.POSIX_SPAWN_DUP2, devnull, n) for n in (0, 1, 2)]
    argv = [keeper, "--pid", str(proc.pid), "--mode", "client", "--started-ns", str(time.monotonic_ns())]
    if socket_dir:
        argv += ["--socket-dir", socket_dir]
    starter = os.posix_spawn(keeper, argv, {}, file_actions=actions)
    os.waitpid(starter, 0)
    for fd in sources + [pidfd, devnull]:
        os.close(fd)
    keeper_end.close()
    # The panel goes: its link and its read ends close.
    panel.close()
    proc.stdout.close()
    proc.stderr.close()
    return proc, keeper_pid(proc.pid)


def with_cat(core, knobs):
    proc = start_core(core, knobs)
    cat = subprocess.Popen(["sh", "-c", "exec cat >/dev/null 2>&1"], stdin=proc.stdout)
    err = subprocess.Popen(["cat"], stdin=proc.stderr, stdout=subprocess.DEVNULL)
    proc.stdout.close()
    proc.stderr.close()
    return proc, cat.pid, err


def measure(reader, seconds):
    time.sleep(1)  # settled
    cpu0 = cpu_seconds(reader)
    time.sleep(seconds)
    cpu = cpu_seconds(reader) - cpu0
    return pss_kib(reader), 100.0 * cpu / seconds


LONG_LINE = 48 * 1024
# As many as the keeper keeps: of lines this long, that fills its store, by
# their count or by its 32 MiB.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "limits.json"), encoding="utf-8") as _f:
    FULL_STORE_LINES = json.load(_f)["log_lines"]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def written_bytes(pid):
    with open(f"/proc/{pid}/io") as f:
        return int(next(line for line in f if line.startswith("wchar:")).split()[1])


def receive_exactly(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(min(n - len(out), 1 << 20))
        if not chunk:
            break
        out += chunk
    return bytes(out)


def take_offer(path):
    """Plays a panel that takes the offer and every kept line, then goes
    without confirming (the keeper keeps its core). Returns the bytes taken."""
    taken = 0
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.settimeout(30)
        data, fds, _, _ = socket.recv_fds(s, 4, 8)
        for fd in fds:
            os.close(fd)
        data += receive_exactly(s, 4 - len(data))
        length = int.from_bytes(data, "little")
        body = receive_exactly(s, length)
        taken += 4 + len(body)
        if body.startswith(b"tarno-keeper-offer-3"):
            count = int.from_bytes(body[-4:], "little")
            for _ in range(count):
                n = int.from_bytes(receive_exactly(s, 4), "little")
                taken += 4 + len(receive_exactly(s, n))
    return taken


def takeover_memory(keeper, core):
    """The keeper's resident memory with a full store, the most it ever held
    up to and through a take-over of that store, and the bytes handed over."""
    with tempfile.TemporaryDirectory() as run:
        socket_dir = os.path.join(run, "keepers")
        os.mkdir(socket_dir, 0o700)
        knobs = {"FAKE_TARNO_LONG_LINE": str(LONG_LINE), "FAKE_TARNO_LONG_LINE_COUNT": str(FULL_STORE_LINES),
                 "FAKE_TARNO_HANG": "1"}
        proc, reader = with_keeper(keeper, core, knobs, socket_dir)
        try:
            deadline = time.monotonic() + 60

            def socket_path():
                found = glob.glob(os.path.join(socket_dir, f"keeper-{proc.pid}-*.sock"))
                return found[0] if found else None
            # Every line written and read, and the keeper listening.
            while not socket_path() or written_bytes(proc.pid) < FULL_STORE_LINES * LONG_LINE:
                if time.monotonic() > deadline:
                    raise RuntimeError("the keeper does not listen or the core does not write")
                time.sleep(0.05)
            path = socket_path()
            time.sleep(1)
            before = status_kib(reader, "VmRSS")
            peak_before = status_kib(reader, "VmHWM")
            taken = take_offer(path)
            time.sleep(0.5)
            return before, peak_before, status_kib(reader, "VmHWM"), status_kib(reader, "VmRSS"), taken
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()


def print_takeover(args):
    keepers = [("this keeper", args.keeper)]
    if args.baseline_keeper:
        keepers.insert(0, ("baseline", args.baseline_keeper))
    rows = [(name, *takeover_memory(path, args.core)) for name, path in keepers]
    print("take-over of a full store (32 MiB of 48 KiB lines): the keeper's memory")
    print(f"{'keeper':14} {'RSS before':>11} {'peak before':>12} {'peak through':>13} {'RSS after':>10} "
          f"{'handed over':>12}")
    for name, before, peak_before, peak, after, taken in rows:
        print(f"{name:14} {before / 1024:7.1f} MiB {peak_before / 1024:8.1f} MiB {peak / 1024:9.1f} MiB "
              f"{after / 1024:6.1f} MiB {taken / 1048576:8.1f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--keeper", default="build/release/backend/tarno-gui-keeper")
    parser.add_argument("--core", default="build/release/tests/fake-tarno")
    parser.add_argument("--baseline-keeper", help="an older keeper to measure beside this one")
    parser.add_argument("--takeover-only", action="store_true", help="only the take-over figures")
    args = parser.parse_args()
    print_takeover(args)
    if args.takeover_only:
        return
    rows = []
    for name, knobs in SCENARIOS.items():
        core, reader = with_keeper(args.keeper, args.core, knobs)
        try:
            keeper_pss, keeper_cpu = measure(reader, args.seconds)
            alive = core.poll() is None
        finally:
            core.send_signal(signal.SIGKILL)
            core.wait()
        core, cat, err_cat = with_cat(args.core, knobs)
        try:
            cat_pss, cat_cpu = measure(cat, args.seconds)
        finally:
            core.send_signal(signal.SIGKILL)
            core.wait()
            err_cat.wait()
        rows.append((name, keeper_pss, keeper_cpu, cat_pss, cat_cpu, alive))
    print(f"{'scenario':32} {'keeper PSS':>11} {'cat PSS':>9} {'keeper CPU':>11} {'cat CPU':>9}  core alive")
    for name, kp, kc, cp, cc, alive in rows:
        print(f"{name:32} {kp / 1024:8.2f} MiB {cp / 1024:5.2f} MiB {kc:9.2f} % {cc:7.2f} %  {alive}")


if __name__ == "__main__":
    main()
