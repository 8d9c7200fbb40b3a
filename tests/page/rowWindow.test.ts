import { describe, expect, it } from 'vitest';
import { MAX_LIST_SPACE_PX, WINDOW_THRESHOLD, isWindowed, listSpace, rowWindow, type RowLayout } from '../../ui/src/rowWindow';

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

describe('rowWindow for a list taller than the engine lays out', () => {
  // 3,000,000 rows of 50 px would be 150 million px tall.
  const huge: RowLayout = { count: 3_000_000, pitch: 50, scrollTop: 0, listTop: 300, viewHeight: 600, margin: 5 };
  const space = listSpace(huge.count, huge.pitch);
  const at = (scrollTop: number) => rowWindow({ ...huge, scrollTop });

  it('takes at most the set space, and the rows with their spacing fill it exactly', () => {
    expect(space).toBe(MAX_LIST_SPACE_PX);
    for (let scrollTop = 0; scrollTop < 300 + space + 1000; scrollTop += 104_729) {
      const w = at(scrollTop);
      expect(w.padTop).toBeGreaterThanOrEqual(0);
      expect(w.padBottom).toBeGreaterThanOrEqual(0);
      expect(w.padTop + (w.end - w.start) * huge.pitch + w.padBottom).toBeCloseTo(space, 3);
    }
  });

  it('shows the first rows at the top and the last rows at the very end', () => {
    expect(at(0)).toMatchObject({ start: 0, padTop: 0 });
    const end = at(300 + space - 600);
    expect(end).toMatchObject({ end: 3_000_000, padBottom: 0 });
    // The last row's bottom is the list's bottom, which is the view's bottom.
    expect(end.padTop + (end.end - end.start) * huge.pitch).toBeCloseTo(space, 3);
  });

  it('has every row in view at some scroll position, in order', () => {
    // Within the part that scrolls through the whole list, one px moves the
    // rows by less than one row, so no row is ever skipped.
    let lastFirst = -1;
    const firstInView = (scrollTop: number) => {
      const w = at(scrollTop);
      // Row i stands at padTop + (i - start) * pitch within the list; the view
      // starts scrollTop - listTop into it.
      return w.start + Math.max(0, Math.floor((scrollTop - 300 - w.padTop) / huge.pitch));
    };
    for (const from of [300, 300 + space / 2, 300 + space - 600 - 200]) {
      lastFirst = firstInView(from);
      for (let scrollTop = from + 1; scrollTop < from + 200; scrollTop++) {
        const first = firstInView(scrollTop);
        expect(first - lastFirst).toBeGreaterThanOrEqual(0);
        expect(first - lastFirst).toBeLessThanOrEqual(1);
        lastFirst = first;
      }
    }
  });

  it('leaves a list that fits as it was', () => {
    const w = rowWindow({ ...base, scrollTop: 300 + 100 * 50 + 20 });
    expect(w).toEqual({ start: 95, end: 118, padTop: 95 * 50, padBottom: (100_000 - 118) * 50 });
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
