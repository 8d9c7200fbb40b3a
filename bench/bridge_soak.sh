#!/bin/sh
# Builds the end-to-end program and runs the soak through the real bridge
# under Xvfb: CYCLES start/stop cycles and STATUS_CALLS get_status calls made
# by the page (default 2000 and 20000). Set BUILD_DIR to use another
# automation build.
# Usage: bench/bridge_soak.sh [CYCLES] [STATUS_CALLS]
set -eu
case "${1:-}" in -h | --help) sed -n 's/^# Usage: //p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build/test}
[ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" -DENABLE_AUTOMATION=ON >/dev/null
cmake --build "$build_dir" --target tarno-gui fake-tarno >/dev/null
export TARNO_GUI="$PWD/$build_dir/backend/tarno-gui" FAKE_TARNO="$PWD/$build_dir/tests/fake-tarno"
exec xvfb-run -a -s "-screen 0 1280x900x24" /usr/bin/python3 bench/bridge_soak.py "$@"
