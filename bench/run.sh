#!/usr/bin/env bash
# The benchmark: builds a release program with automation, the bare window it
# is measured against and the mark library (in build/bench), then measures all
# of them under Xvfb and prints one table; raw figures go to bench/results/.
# Usage: bench/run.sh [--rounds N] [--cpu-seconds S] [--program PATH] [--label TEXT]
set -euo pipefail
case "${1:-}" in -h | --help) sed -n 's/^# Usage: //p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DENABLE_AUTOMATION=ON >/dev/null
cmake --build build/bench -j2 --target tarno-gui fake-tarno bare-window first-reply-mark >/dev/null
exec xvfb-run -a -s "-screen 0 1280x900x24" /usr/bin/python3 bench/bench.py --build build/bench "$@"
