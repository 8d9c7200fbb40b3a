#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each one for
# SECONDS (default 30), starting from the committed seeds in
# tests/fuzz/corpus/<target>. What a run finds stays in build/fuzz: new inputs
# in corpus/<target>, crashes in artifacts/. Exits non-zero on any crash.
# Targets run side by side, one per processor.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#        scripts/fuzz.sh --build-only [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=false
if [[ ${1:-} == --build-only ]]; then
  build_only=true
  shift
else
  seconds=${1:-30}
  shift || true
fi
targets=("$@")
((${#targets[@]})) || targets=(dispatch_fuzzer elf_headers_fuzzer keys_file_fuzzer line_splitter_fuzzer utf8_fuzzer)

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENABLE_FUZZING=ON \
  -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target "${targets[@]}"
if $build_only; then exit 0; fi

# Longer inputs for the splitter, whose lines can span many reads.
declare -A max_len=([line_splitter_fuzzer]=100000)
# Runs one target; its summary line goes to build/fuzz/TARGET.result.
fuzz_one() {
  local t=$1 result
  local work=build/fuzz/corpus/$t artifacts=build/fuzz/artifacts/$t/ log=build/fuzz/$t.log
  mkdir -p "$work" "$artifacts"
  # The first directory takes what is found; the committed seeds stay as they are.
  if build/fuzz/tests/fuzz/"$t" -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$work" tests/fuzz/corpus/"$t" \
      >"$log" 2>&1; then
    result=clean
  else
    result="FAILED (see $log and $artifacts)"
    tail -n 30 "$log"
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf '%-22s %12s executions in %s s: %s\n' "$t" "${runs:-?}" "$seconds" "$result" \
    >"build/fuzz/$t.result"
}
echo "== fuzzing ${targets[*]} for $seconds s each, $(nproc) at a time"
running=()
for t in "${targets[@]}"; do
  rm -f "build/fuzz/$t.result"
  if ((${#running[@]} >= $(nproc))); then
    wait "${running[0]}" || true
    running=("${running[@]:1}")
  fi
  fuzz_one "$t" &
  running+=($!)
done
for pid in "${running[@]}"; do wait "$pid" || true; done
status=0
for t in "${targets[@]}"; do
  if [[ -f build/fuzz/$t.result ]]; then
    cat "build/fuzz/$t.result"
    grep -q ': clean$' "build/fuzz/$t.result" || status=1
  else
    echo "$t: no result (the run itself failed)"
    status=1
  fi
done
exit "$status"
