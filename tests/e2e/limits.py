"""The figures the program shares with its page, from their one home,
limits.json at the top of the tree; tests derive their data and bounds from
these rather than repeat the numbers."""

import json
import os

with open(os.path.join(os.path.dirname(__file__), "..", "..", "limits.json")) as _f:
    _LIMITS = json.load(_f)

LOG_LINES = _LIMITS["log_lines"]
STOP_GRACE_MS = _LIMITS["stop_grace_ms"]
LAST_WORDS_HOURS = _LIMITS["last_words_hours"]
SETTINGS_DEPTH = _LIMITS["settings_depth"]
RECONNECT_FIRST_WAIT_S = _LIMITS["reconnect_first_wait_s"]
RECONNECT_LONGEST_WAIT_S = _LIMITS["reconnect_longest_wait_s"]
RECONNECT_FAILED_TRY_RUN_S = _LIMITS["reconnect_failed_try_run_s"]
RECONNECT_MOST_FAILED_TRIES = _LIMITS["reconnect_most_failed_tries"]
