#!/usr/bin/env bash
# Runs the tests that can fail at random N times in a row, with BUSY busy
# loops beside them: the C++ tests under ASan and UBSan and under TSan, the
# page tests and the end-to-end tests. Prints each round's time and, at the
# end, every test that failed with the number of rounds it failed in, and
# whatever a round left running. Exits 1 if anything failed.
#
#   scripts/soak-tests.sh N [BUSY]
#
# TARNO_TEST_TIME_SCALE (default 1) stretches every deadline of the tests;
# SOAK_DIR (default build/soak) keeps each run's reports and logs;
# SOAK_STEPS (default "cpp-asan cpp-tsan page e2e") picks the steps.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 ROUNDS [BUSY_LOOPS]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 2 ]] || usage
rounds=$1
busy=${2:-0}
[[ $rounds =~ ^[1-9][0-9]*$ && $busy =~ ^[0-9]+$ ]] || usage

jobs=2
steps=" ${SOAK_STEPS:-cpp-asan cpp-tsan page e2e} "
wants() { [[ $steps == *" $1 "* ]]; }
# A folder of its own per run: nothing of an earlier run is mixed in or removed.
soak_dir=$(realpath -m "${SOAK_DIR:-build/soak}")/$(date +%Y%m%d-%H%M%S)
export TARNO_TEST_TIME_SCALE=${TARNO_TEST_TIME_SCALE:-1}
mkdir -p "$soak_dir"

# shellcheck source=scripts/busy-loops.sh
source scripts/busy-loops.sh

echo "== building (ASan and UBSan with automation, and TSan)"
if wants cpp-asan || wants e2e; then
  cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON -DENABLE_AUTOMATION=ON \
    -DWARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build build/asan -j"$jobs" --target backend_tests spawn_setup_tests keyring_tests fake-tarno \
    tarno-gui >"$soak_dir/build-asan.log"
fi
if wants cpp-tsan; then
  cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DENABLE_TSAN=ON -DWARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build build/tsan -j"$jobs" --target backend_tests spawn_setup_tests fake-tarno \
    >"$soak_dir/build-tsan.log"
fi

start_busy_loops "$busy"
echo "== $rounds rounds of${steps% }, $busy busy loops (PIDs ${busy_pids[*]:-none}), time scale $TARNO_TEST_TIME_SCALE"

export TARNO_GUI="$PWD/build/asan/backend/tarno-gui" FAKE_TARNO="$PWD/build/asan/tests/fake-tarno"
# Runs one step, its report in $dir/$1.xml; a step that fails without naming a
# failed test (a crash, a build error) is named by the step itself.
step() {
  local name=$1 log="$dir/$1.log"
  shift
  wants "$name" || return 0
  if ! "$@" >"$log" 2>&1; then
    echo "   $name failed (see $log)"
    echo "$name" >>"$dir/failed-steps"
  fi
}
for ((round = 1; round <= rounds; round++)); do
  dir="$soak_dir/round-$round"
  mkdir -p "$dir"
  started=$SECONDS
  echo "== round $round of $rounds"
  step cpp-asan bash -c "cd build/asan && ctest -j$jobs --output-on-failure --output-junit '$dir/cpp-asan.xml'"
  step cpp-tsan bash -c "cd build/tsan && TSAN_OPTIONS='second_deadlock_stack=1 ${TSAN_OPTIONS:-}' \
    ctest -j$jobs --output-on-failure --output-junit '$dir/cpp-tsan.xml'"
  step page npm test -- --reporter=default --reporter=junit --outputFile.junit="$dir/page.xml"
  step e2e /usr/bin/python3 -m pytest -q -n "$jobs" --basetemp="/tmp/soak-e2e-$$" --junitxml="$dir/e2e.xml" tests/e2e
  # Whatever still carries this run's TARNO_GUI was started by a test and
  # should have been ended by it: counted as a failure, then ended here.
  /usr/bin/python3 scripts/soak_report.py --leftovers "$TARNO_GUI" >"$dir/left-running"
  while read -r pid what; do
    echo "   left running: $pid $what"
    kill -KILL "$pid" 2>/dev/null || true
  done <"$dir/left-running"
  echo "   took $((SECONDS - started)) s"
done
end_busy_loops

echo "== failures over $rounds rounds"
/usr/bin/python3 scripts/soak_report.py --summary "$soak_dir"
