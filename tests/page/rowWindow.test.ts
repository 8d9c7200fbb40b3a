import { describe, expect, it } from 'vitest';
import { WINDOW_THRESHOLD, isWindowed, rowWindow, type RowLayout } from '../../ui/src/rowWindow';

// A list of 100,000 rows 50 px apart, starting 300 px into the scrolled
// content, seen through a 600 px high area, 5 rows of margin.
const base: RowLayout = { count: 100_000, pitch: 50, scrollTop: 0, listTop: 300, viewHeight: 600, margin: 5 };

describe('rowWindow', () => {
  it.each<[string, Partial<RowLayout>, { start: number; end: number }]>([
    // Scrolled to the top: the list's top 300 px are visible, 6 rows, plus margin below.
    ['at the top', {}, { start: 0, end: 11 }],
    ['list top at the view top', { scrollTop: 300 }, { start: 0, end: 17 }],
    // Rows 100..112 are (partly) visible.
    ['in the middle', { scrollTop: 300 + 100 * 50 + 20 }, { start: 95, end: 118 }],
    ['at the very end', { scrollTop: 300 + 100_000 * 50 - 600 }, { start: 99_983, end: 100_000 }],
    ['scrolled past the end', { scrollTop: 300 + 100_000 * 50 + 10_000 }, { start: 99_989, end: 100_000 }],
    ['list far below the view', { listTop: 100_000 }, { start: 0, end: 11 }],
    ['no margin', { scrollTop: 300 + 50 * 10, margin: 0 }, { start: 10, end: 22 }],
    ['a view of no height', { scrollTop: 300 + 50 * 10, viewHeight: 0 }, { start: 5, end: 15 }],
    ['fewer rows than the margin', { count: 3 }, { start: 0, end: 3 }],
    ['an empty list', { count: 0 }, { start: 0, end: 0 }],
  ])('%s', (_, change, expected) => {
    expect(rowWindow({ ...base, ...change })).toMatchObject(expected);
  });

  it('always covers every visible row, wherever the list is scrolled', () => {
    for (let scrollTop = 0; scrollTop < 300 + 2_000 * 37; scrollTop += 997) {
      const layout = { ...base, count: 2_000, pitch: 37, scrollTop };
      const { start, end } = rowWindow(layout);
      const firstVisible = Math.max(0, Math.floor((scrollTop - 300) / 37));
      const lastVisible = Math.min(1_999, Math.floor((scrollTop - 300 + 599) / 37));
      if (lastVisible < 0) continue;
      expect(start).toBeLessThanOrEqual(firstVisible);
      expect(end).toBeGreaterThan(lastVisible);
      expect(end - start).toBeLessThanOrEqual(600 / 37 + 2 + 2 * 5);
    }
  });
});

describe('isWindowed', () => {
  it.each([
    [0, false],
    [WINDOW_THRESHOLD, false],
    [WINDOW_THRESHOLD + 1, true],
    [100_000, true],
  ])('%i rows: %s', (count, expected) => {
    expect(isWindowed(count)).toBe(expected);
  });
});
