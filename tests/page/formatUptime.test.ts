// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { formatUptime } from '../../ui/src/formatUptime';

describe('formatUptime', () => {
  it.each([
    [0, '0s'],
    [59, '59s'],
    [60, '1m 0s'],
    [61, '1m 1s'],
    [3599, '59m 59s'],
    [3600, '1h 0m 0s'],
    [3660, '1h 1m 0s'],
    [90061, '25h 1m 1s'],
    [360000, '100h 0m 0s'],
  ])('%i seconds -> %s', (secs, text) => {
    expect(formatUptime(secs)).toBe(text);
  });
});
