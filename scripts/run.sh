#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. Uses a build
# directory of its own (build/run), so the "From source" build is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build/run
# Asked for here, on every configure (the build keeps no development tree of
# its own), unlike in the install: the core's development tree beside this
# checkout (or TARNO_DEV_TREE), whose builds the program checks are yours.
dev_tree=$(realpath -ms -- "${TARNO_DEV_TREE:-../tarno}")
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DTARNO_DEV_TREE="$dev_tree" >/dev/null
cmake --build "$build" -j"$(nproc)" --target tarno-gui

# The program looks for the core itself: TARNO_BIN, else the newer of the
# core's development builds, else tarno on PATH. Only when none of them is
# there does the stand-in core play it, so the panel can be tried.
if [[ -z "${TARNO_BIN+set}" && ! -x "$dev_tree/build/debug/tarno" &&
      ! -x "$dev_tree/build/release/tarno" ]] && ! command -v tarno >/dev/null; then
  cmake --build "$build" -j"$(nproc)" --target fake-tarno
  export TARNO_BIN="$PWD/$build/tests/fake-tarno"
  echo "No tarno core found (TARNO_BIN unset, no development build in $dev_tree, none on PATH):" \
    "using the stand-in core $TARNO_BIN" >&2
fi
exec "$build/backend/tarno-gui" "$@"
