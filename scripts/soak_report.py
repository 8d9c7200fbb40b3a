#!/usr/bin/python3
"""Helpers of scripts/soak-tests.sh.

--leftovers TARNO_GUI: prints "PID NAME" for each process (not this one or
its ancestors) whose environment holds TARNO_GUI=TARNO_GUI, that is, one a
test of this run started and did not end.

--summary DIR: reads the JUnit reports and failed steps of DIR/round-*/ and
prints each failed test with the number of rounds it failed in; exits 1 when
anything failed.
"""

import argparse
import collections
import glob
import os
import sys
import xml.etree.ElementTree as ET


def ancestors():
    pids = set()
    pid = os.getpid()
    while pid > 1:
        pids.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                # The name is in parentheses and may hold spaces.
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return pids


def leftovers(tarno_gui):
    mark = f"TARNO_GUI={tarno_gui}".encode()
    skip = ancestors()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in skip:
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # gone meanwhile, or not ours to read
        if mark in environ:
            found.append((int(entry), name))
    return found


def failed_cases(report):
    """The failed or errored test cases of one JUnit file, as "suite::name"."""
    failed = []
    try:
        root = ET.parse(report).getroot()
    except (OSError, ET.ParseError) as e:
        return [f"{os.path.basename(report)}: unreadable report ({e})"]
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            suite = case.get("classname") or ""
            failed.append(f"{suite}::{case.get('name')}" if suite else case.get("name"))
    return failed


def summary(soak_dir):
    counts = collections.Counter()
    rounds = sorted(glob.glob(os.path.join(soak_dir, "round-*")))
    for round_dir in rounds:
        seen = set()
        for report in sorted(glob.glob(os.path.join(round_dir, "*.xml"))):
            step = os.path.splitext(os.path.basename(report))[0]
            seen.update(f"{step}: {case}" for case in failed_cases(report))
        steps_failed = os.path.join(round_dir, "failed-steps")
        if os.path.exists(steps_failed):
            with open(steps_failed) as f:
                for step in f.read().split():
                    # A step that failed with no failed test named in its report.
                    if not any(name.startswith(step + ":") for name in seen):
                        seen.add(f"{step}: failed without a failed test (see its log)")
        left = os.path.join(round_dir, "left-running")
        if os.path.exists(left):
            with open(left) as f:
                for line in f.read().splitlines():
                    seen.add(f"left running: {line.split(maxsplit=1)[-1]}")
        counts.update(seen)
    for name, count in sorted(counts.items(), key=lambda item: (-item[1], item[0])):
        print(f"{count:4d} of {len(rounds)}  {name}")
    if not counts:
        print(f"none in {len(rounds)} rounds")
    return 1 if counts else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--leftovers", metavar="TARNO_GUI")
    group.add_argument("--summary", metavar="DIR")
    args = parser.parse_args()
    if args.leftovers:
        for pid, name in leftovers(args.leftovers):
            print(pid, name)
        return 0
    return summary(args.summary)


if __name__ == "__main__":
    sys.exit(main())
