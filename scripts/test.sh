#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: page tests, the C++
# tests (under AddressSanitizer and UndefinedBehaviorSanitizer, and again
# under ThreadSanitizer), each fuzz target for 30 s, and the end-to-end tests
# of the real program under Xvfb; then the Debian package is built, installed,
# started and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
jobs=$(nproc)

echo "== C++ formatting"
scripts/check-format.sh

echo "== page tests"
npm test

echo "== C++ tests under sanitizers"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/asan -j"$jobs" --target backend_tests spawn_setup_tests keyring_tests fake-tarno
(cd build/asan && ctest --output-on-failure -j"$jobs")

echo "== C++ tests under ThreadSanitizer"
# All of them: the ones without threads cost little, and new thread tests
# need no list kept here.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DENABLE_TSAN=ON -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/tsan -j"$jobs" --target backend_tests spawn_setup_tests fake-tarno
(cd build/tsan && TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --output-on-failure -j"$jobs")

echo "== fuzz targets"
scripts/fuzz.sh 30

echo "== build with automation, C++ and end-to-end tests"
cmake -S . -B build/test -DENABLE_AUTOMATION=ON -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/test -j"$jobs"
export TARNO_GUI="$PWD/build/test/backend/tarno-gui" FAKE_TARNO="$PWD/build/test/tests/fake-tarno"
xvfb-run -a -s "-screen 0 1280x900x24" /usr/bin/python3 -m pytest -q tests/e2e
(cd build/test && ctest --output-on-failure -j"$jobs")

echo "== Debian package"
scripts/test-package.sh
