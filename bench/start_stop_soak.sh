#!/bin/sh
# Builds and runs the start/stop soak: 1000 cycles (or $1) through the real
# dispatcher against the stand-in core. Set BUILD_DIR to use another build.
# Usage: bench/start_stop_soak.sh [CYCLES]
set -eu
case "${1:-}" in -h | --help) sed -n 's/^# Usage: //p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
[ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target start-stop-soak >/dev/null
exec "$build_dir/bench/start-stop-soak" "${1:-1000}"
