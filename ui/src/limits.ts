// The figures the page shares with the backend, handed over by the build from
// limits.json (see ui/sharedLimits.ts).

/** Most log lines the page holds; the backend holds and hands over as many. */
export const LOG_LINES: number = __SHARED_LIMITS__.log_lines;
