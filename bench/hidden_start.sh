#!/usr/bin/env bash
# A hidden start against a shown start and the bare window (bench/hidden_start.py):
# builds the release program, the bare window and the mark library (in
# build/bench), then measures under Xvfb and prints one table; raw figures go
# to bench/results/. Another program, e.g. one built before a change, is
# measured in the same run with --program before=PATH --program after=PATH.
# Usage: bench/hidden_start.sh [--rounds N] [--program LABEL=PATH ...] [--label TEXT]
set -euo pipefail
case "${1:-}" in -h | --help) sed -n 's/^# Usage: //p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DENABLE_AUTOMATION=ON >/dev/null
cmake --build build/bench -j2 --target tarno-gui fake-tarno bare-window first-reply-mark >/dev/null
exec xvfb-run -a -s "-screen 0 1280x900x24" /usr/bin/python3 bench/hidden_start.py --build build/bench "$@"
