#!/usr/bin/env python3
"""Memory and CPU of the keeper that reads a core's output once its panel
has gone, against `cat` reading the same output (the least any reader can
cost), with a quiet core and with a chatty one.

Usage: bench/keeper_bench.py [--seconds S] [--keeper PATH] [--core PATH]
Defaults: the build in build/release (cmake --build build/release --target
tarno-gui-keeper fake-tarno). Not part of the tests.
"""
import argparse
import contextlib
import fcntl
import os
import signal
import socket
import subprocess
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


def with_keeper(keeper, core, knobs):
    """A core whose panel has gone, read by a keeper. Returns (core, reader pid)."""
    proc = start_core(core, knobs)
    pidfd = os.pidfd_open(proc.pid)
    panel, keeper_end = socket.socketpair()
    sources = [high(proc.stdout.fileno()), high(proc.stderr.fileno()), high(pidfd), high(keeper_end.fileno())]
    actions = [(os.POSIX_SPAWN_DUP2, src, target) for src, target in zip(sources, (3, 4, 5, 6))]
    devnull = os.open(os.devnull, os.O_RDWR)
    actions += [(os.POSIX_SPAWN_DUP2, devnull, n) for n in (0, 1, 2)]
    starter = os.posix_spawn(keeper, [keeper, "--pid", str(proc.pid), "--mode", "client",
                                      "--started-ns", str(time.monotonic_ns())],
                             {}, file_actions=actions)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--keeper", default="build/release/backend/tarno-gui-keeper")
    parser.add_argument("--core", default="build/release/tests/fake-tarno")
    args = parser.parse_args()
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
