#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: page tests and the
# lock file's engines, the C++ tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the end-to-end tests of the real program under
# Xvfb against that same build, the C++ tests again under ThreadSanitizer,
# each fuzz target for 30 s; then the Debian package is built, checked,
# installed, started and removed again. Each step's time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

step_names=()
step_seconds=()
step_started=0
begin() {
  finish
  echo "== $1"
  step_names+=("$1")
  step_started=$SECONDS
}
finish() {
  ((${#step_names[@]} > ${#step_seconds[@]})) || return 0
  step_seconds+=($((SECONDS - step_started)))
}
print_times() {
  finish
  echo "== step times"
  for i in "${!step_seconds[@]}"; do
    printf '%6d:%02d  %s\n' $((step_seconds[i] / 60)) $((step_seconds[i] % 60)) "${step_names[i]}"
  done
  printf '%6d:%02d  total\n' $((SECONDS / 60)) $((SECONDS % 60))
}
trap print_times EXIT

begin "install what is missing"
scripts/install-deps.sh --test

# The tests start keepers and cores that leave their session on purpose:
# each test step runs as the reaper of what it starts, so that whatever a
# failed or stopped test leaves running ends with its step.
reaped=(/usr/bin/python3 scripts/run-and-reap.py)

begin "C++ formatting"
scripts/check-format.sh

begin "page tests, Node.js engines of the lock file"
node scripts/check-node-engines.mjs
npm test

# The sanitizer builds are for testing, and most of their time went into
# compiling the same headers and templates in every file: sources are
# compiled in batches (a unity build), with line tables alone for the
# sanitizers' reports.
quick_build=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# One sanitizer build serves the C++ tests and the end-to-end tests: the
# program built with automation runs under ASan and UBSan there too.
begin "build under sanitizers, with automation"
# No development tree (also in a build folder configured with one before):
# --help then reads as the README shows it.
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON -DENABLE_AUTOMATION=ON \
  -DWARNINGS_AS_ERRORS=ON -DTARNO_DEV_TREE= "${quick_build[@]}" >/dev/null
cmake --build build/asan -j"$jobs" --target backend_tests spawn_setup_tests keyring_tests fake-tarno tarno-gui

# The other builds (ThreadSanitizer, fuzz targets, the package's release
# build) go on at the lowest priority while the tests below run: those tests
# spend much of their time waiting on processes and the display, and at nice
# 19 a build takes only the processor time they leave.
begin "start the other builds beside the tests"
mkdir -p build
other_builds_log=$PWD/build/other-builds.log
# A session of its own, so that ending it ends every compiler it started.
setsid -w nice -n 19 bash -c '
  set -euo pipefail
  cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DENABLE_TSAN=ON -DWARNINGS_AS_ERRORS=ON \
    "${@:2}" >/dev/null
  cmake --build build/tsan -j"$1" --target backend_tests spawn_setup_tests fake-tarno
  scripts/fuzz.sh --build-only
  scripts/test-package.sh --build-only
' other-builds "$jobs" "${quick_build[@]}" >"$other_builds_log" 2>&1 &
other_builds=$!
# Whatever way this script ends, those builds end with it.
end_other_builds() { kill -- -"$other_builds" 2>/dev/null || true; }
wait_for_other_builds() {
  if ! wait "$other_builds"; then
    tail -n 60 "$other_builds_log"
    echo "the other builds failed: $other_builds_log" >&2
    exit 1
  fi
  trap print_times EXIT
}
trap 'end_other_builds; print_times' EXIT

begin "C++ tests under sanitizers"
"${reaped[@]}" ctest --test-dir build/asan --output-on-failure -j"$jobs"

begin "end-to-end tests under sanitizers"
export TARNO_GUI="$PWD/build/asan/backend/tarno-gui" FAKE_TARNO="$PWD/build/asan/tests/fake-tarno"
# Each worker opens a display of its own (tests/e2e/conftest.py). A short
# temporary base keeps the tests' socket paths within the 108 bytes allowed.
"${reaped[@]}" /usr/bin/python3 -m pytest -q -n "$jobs" --durations=25 --basetemp=/tmp/tarno-e2e tests/e2e

begin "waiting for the other builds"
wait_for_other_builds

begin "C++ tests under ThreadSanitizer"
# All of them: the ones without threads cost little, and new thread tests
# need no list kept here.
TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "${reaped[@]}" ctest --test-dir build/tsan --output-on-failure -j"$jobs"

begin "fuzz targets"
scripts/fuzz.sh 30

begin "Debian package"
"${reaped[@]}" scripts/test-package.sh
