// Every deadline the page tests wait against, scaled by one factor: a loaded
// machine (or a soak run) raises TARNO_TEST_TIME_SCALE instead of each test
// growing a constant of its own. The same factor as the C++ and end-to-end
// tests' (tests/cpp/test_deadline.h, tests/e2e/deadlines.py).

/** The factor from TARNO_TEST_TIME_SCALE (a number >= 1); 1 when unset or unreadable. */
export function timeScale(env: Record<string, string | undefined> = process.env): number {
  const value = Number(env['TARNO_TEST_TIME_SCALE']);
  return Number.isFinite(value) && value >= 1 ? value : 1;
}

/** `ms` stretched by the time scale. */
export function scaled(ms: number): number {
  return Math.round(ms * timeScale());
}
