#!/bin/sh
# Started by WebKitWebDriver in place of the program under test: notes the
# moment of exec, then runs BENCH_TARGET with the first-reply mark preloaded.
echo "exec $(date +%s%N)" >>"$BENCH_MARKS_FILE"
LD_PRELOAD=$BENCH_MARK_LIB exec "$BENCH_TARGET" "$@"
