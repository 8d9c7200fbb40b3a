#!/usr/bin/env bash
# A long run of the kept core's randomised fault test: many seeds, many
# steps each. Usage: scripts/keeper-fault-soak.sh [SEEDS [STEPS [FIRST_SEED]]]
# (default 50 seeds of 100 steps from seed 1). Needs the ASan build's
# backend_tests (see README.md). Prints the steps taken per fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seeds="${1:-50}"
steps="${2:-100}"
first="${3:-1}"
tests="build/asan/tests/backend_tests"
[ -x "$tests" ] || { echo "build $tests first" >&2; exit 2; }
TARNO_KEEPER_FAULT_SEEDS="$seeds" TARNO_KEEPER_FAULT_STEPS="$steps" \
  TARNO_KEEPER_FAULT_FIRST_SEED="$first" \
  "$tests" --gtest_filter='KeeperFaults.*'
