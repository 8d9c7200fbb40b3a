#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each one for
# SECONDS (default 30), starting from the committed seeds in
# tests/fuzz/corpus/<target>. What a run finds stays in build/fuzz: new inputs
# in corpus/<target>, crashes in artifacts/. Exits non-zero on any crash.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(dispatch_fuzzer keys_file_fuzzer line_splitter_fuzzer utf8_fuzzer)

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENABLE_FUZZING=ON \
  -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target "${targets[@]}"

# Longer inputs for the splitter, whose lines can span many reads.
declare -A max_len=([line_splitter_fuzzer]=100000)
summary=()
status=0
for t in "${targets[@]}"; do
  work=build/fuzz/corpus/$t artifacts=build/fuzz/artifacts/$t/ log=build/fuzz/$t.log
  mkdir -p "$work" "$artifacts"
  echo "== fuzzing $t for $seconds s"
  # The first directory takes what is found; the committed seeds stay as they are.
  if build/fuzz/tests/fuzz/"$t" -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$work" tests/fuzz/corpus/"$t" \
      >"$log" 2>&1; then
    result=clean
  else
    result="FAILED (see $log and $artifacts)"
    status=1
    tail -n 30 "$log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  summary+=("$(printf '%-22s %12s executions in %s s: %s' "$t" "${runs:-?}" "$seconds" "$result")")
done
printf '%s\n' "${summary[@]}"
exit "$status"
