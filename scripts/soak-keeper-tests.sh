#!/usr/bin/env bash
# Runs the keeper and process tests ROUNDS times in a row with BUSY busy
# loops beside them: the C++ tests of kept cores, the keeper, the take-over,
# processes and their supervision (ASan and UBSan build) and the end-to-end
# keeper tests. Prints each round's time and what failed; exits 1 if any
# round failed. A failure is a fault to find, so nothing is retried.
#
#   scripts/soak-keeper-tests.sh ROUNDS [BUSY [E2E_WORKERS]]
#
# SOAK_DIR (default build/soak-keeper) keeps each round's logs and reports;
# SOAK_CPP_TESTS (a ctest regex) and SOAK_E2E_TESTS (pytest paths) pick the
# tests. Needs the ASan build (see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 ROUNDS [BUSY_LOOPS [E2E_WORKERS]]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 3 ]] || usage
rounds=$1
busy=${2:-2}
workers=${3:-2}
[[ $rounds =~ ^[1-9][0-9]*$ && $busy =~ ^[0-9]+$ && $workers =~ ^[1-9][0-9]*$ ]] || usage
cpp_tests=${SOAK_CPP_TESTS:-'KeptCore|Keeper|Takeover|CoreClaim|PanelSocket|KeptStream|KeptLines|CoreTest|^Reader\.|ThreadFailure|AlreadyRunning|Supervis|EndNoticedAtOnce|EarlyEnd|EndedByItself|Observed'}
e2e_tests=${SOAK_E2E_TESTS:-tests/e2e/test_keeper.py}
soak_dir=$(realpath -m "${SOAK_DIR:-build/soak-keeper}")/$(date +%Y%m%d-%H%M%S)
mkdir -p "$soak_dir"
[[ -x build/asan/tests/backend_tests && -x build/asan/backend/tarno-gui ]] || {
  echo "build the ASan tree first (backend_tests, fake-tarno, tarno-gui)" >&2
  exit 2
}

# shellcheck source=scripts/busy-loops.sh
source scripts/busy-loops.sh
start_busy_loops "$busy"
echo "== $rounds rounds, $busy busy loops (PIDs ${busy_pids[*]:-none}); logs in $soak_dir"

export TARNO_GUI="$PWD/build/asan/backend/tarno-gui" FAKE_TARNO="$PWD/build/asan/tests/fake-tarno"
failed_rounds=0
declare -A failures=()
for ((round = 1; round <= rounds; round++)); do
  dir="$soak_dir/round-$round"
  mkdir -p "$dir"
  started=$SECONDS
  bad=()
  if ! (cd build/asan && ctest -j2 -R "$cpp_tests" --output-on-failure \
      --output-junit "$dir/cpp.xml") >"$dir/cpp.log" 2>&1; then
    bad+=($(sed -n 's/^ *[0-9]* - \(.*\) (Failed.*/\1/p' "$dir/cpp.log"))
    [[ ${#bad[@]} -gt 0 ]] || bad+=(cpp)
  fi
  cpp_count=$(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\)/\1/p' "$dir/cpp.log")
  e2e_bad=()
  if ! /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$workers" \
      --basetemp="/tmp/soak-keeper-$$" --junitxml="$dir/e2e.xml" $e2e_tests >"$dir/e2e.log" 2>&1; then
    e2e_bad=($(sed -n 's/^FAILED \([^ ]*\).*/\1/p; s/^ERROR \([^ ]*\).*/\1/p' "$dir/e2e.log"))
    [[ ${#e2e_bad[@]} -gt 0 ]] || e2e_bad=(e2e)
  fi
  bad+=("${e2e_bad[@]}")
  e2e_summary=$(tail -n 1 "$dir/e2e.log")
  if [[ ${#bad[@]} -gt 0 ]]; then
    failed_rounds=$((failed_rounds + 1))
    for name in "${bad[@]}"; do failures[$name]=$((${failures[$name]:-0} + 1)); done
  fi
  echo "round $round: $((SECONDS - started)) s, C++ ${cpp_count:-?} tests, end-to-end: $e2e_summary," \
    "failed: ${bad[*]:-none}"
done
end_busy_loops

echo "== $failed_rounds of $rounds rounds failed"
for name in "${!failures[@]}"; do echo "   $name: ${failures[$name]} rounds"; done
[[ $failed_rounds -eq 0 ]]
