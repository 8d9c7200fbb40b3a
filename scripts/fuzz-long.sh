#!/usr/bin/env bash
# Runs every fuzz target for longer than the test command does: SECONDS each
# (default 1800). Findings stay in build/fuzz (see scripts/fuzz.sh).
# Usage: scripts/fuzz-long.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-1800}
shift || true
exec scripts/fuzz.sh "$seconds" "$@"
