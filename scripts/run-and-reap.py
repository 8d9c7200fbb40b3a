#!/usr/bin/env python3
"""Runs a command as the reaper of everything it starts, and ends what it
leaves behind.

The tests start keepers and cores that leave their session on purpose (a
kept tunnel outlives its panel), so killing the test command's process group
does not reach them, and a test killed half-way never runs its clean-up.
Here every orphan of the command becomes our child instead of init's; once
the command has ended, however it ended, whatever is still running is sent
SIGTERM, then SIGKILL after a grace, named on standard error, and reaped.

Usage: run-and-reap.py COMMAND [ARG...]; exits with the command's status
(128 + N when a signal N ended it).
"""

import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
GRACE_SECONDS = 5.0


def children_of(pid):
    """The direct children of pid, from every thread's list."""
    found = set()
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found.update(int(p) for p in f.read().split())
        except OSError:
            pass
    return found


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip() or "?"
    except OSError:
        return "?"


def reap_all():
    """Reaps every child that has ended; returns {pid: wait status}."""
    ended = {}
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return ended
        if pid == 0:
            return ended
        ended[pid] = status


def end_leftovers():
    me = os.getpid()
    leftovers = children_of(me)
    if not leftovers:
        return
    for pid in sorted(leftovers):
        print(f"run-and-reap: ending what the command left running: {pid} {command_line(pid)}",
              file=sys.stderr)
    # Their own children are reparented to us as they go, and ended in turn.
    deadline = time.monotonic() + GRACE_SECONDS
    sig = signal.SIGTERM
    while True:
        for pid in children_of(me):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
        reap_all()
        if not children_of(me):
            return
        if sig == signal.SIGTERM and time.monotonic() > deadline:
            sig = signal.SIGKILL


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print(f"run-and-reap: cannot become a subreaper: {os.strerror(ctypes.get_errno())}",
              file=sys.stderr)
        return 1
    child = os.fork()
    if child == 0:
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        except OSError as e:
            print(f"run-and-reap: {sys.argv[1]}: {e.strerror}", file=sys.stderr)
        os._exit(127)

    # A stop asked of us goes to the command, which then ends its own way.
    def forward(signum, _frame):
        try:
            os.kill(child, signum)
        except ProcessLookupError:
            pass

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, forward)

    status = None
    while status is None:
        try:
            pid, st = os.waitpid(-1, 0)
        except InterruptedError:
            continue
        except ChildProcessError:
            break
        if pid == child:
            status = st
    end_leftovers()
    if status is None:
        return 1
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main())
