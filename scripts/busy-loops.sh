# Sourced by the soak scripts: busy loops beside the tests, each ended by
# its PID when the script ends, however it ends (Ctrl-C too).
busy_pids=()
end_busy_loops() {
  local pid
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()
}
trap end_busy_loops EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# start_busy_loops N
start_busy_loops() {
  local i
  for ((i = 0; i < $1; i++)); do
    sh -c 'while :; do :; done' &
    busy_pids+=($!)
  done
}
