// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { timeScale } from './timeScale';

describe('timeScale', () => {
  it.each<[string | undefined, number]>([
    [undefined, 1],
    ['', 1],
    ['3', 3],
    ['2.5', 2.5],
    ['0.5', 1],
    ['fast', 1],
    ['-4', 1],
  ])('TARNO_TEST_TIME_SCALE=%j -> %d', (text, factor) => {
    expect(timeScale({ TARNO_TEST_TIME_SCALE: text })).toBe(factor);
  });
});
