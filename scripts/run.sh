#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target tarno-gui fake-tarno

# Without a real core, let the stand-in play it so the panel can be tried.
if [[ -z "${TARNO_BIN+set}" ]] && ! command -v tarno >/dev/null; then
  export TARNO_BIN="$PWD/build/release/tests/fake-tarno"
  echo "No tarno core found (TARNO_BIN unset, none on PATH): using the stand-in core $TARNO_BIN" >&2
fi
exec build/release/backend/tarno-gui
