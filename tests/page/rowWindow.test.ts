import { describe, expect, it } from 'vitest';
import {
  MAX_LIST_SPACE_PX,
  WINDOW_THRESHOLD,
  atFor,
  isCapped,
  isWindowed,
  listSpace,
  revealRow,
  rowWindow,
  scrollTopFor,
  type ListGeometry,
  type RowLayout,
} from '../../ui/src/rowWindow';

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

describe('moving through a capped list by rows', () => {
  // 3,000,000 rows of 50.4 px (a fraction, as measured rows have), a 600 px view.
  const g: ListGeometry = { count: 3_000_000, pitch: 50.4, listTop: 300, viewHeight: 600 };
  const space = listSpace(g.count, g.pitch);

  /** Moves the list's own position so that row `index` shows, as the page does, and draws it. */
  function show(index: number, from: number) {
    const at = revealRow(g, from, index);
    // The engine keeps whole pixels of scroll position.
    const scrollTop = Math.round(scrollTopFor(g, at));
    const w = rowWindow({ ...g, scrollTop, at, margin: 5 });
    const offset = scrollTop - g.listTop;
    // Where a row stands on screen, relative to the view's top.
    const y = (i: number) => w.padTop + (i - w.start) * g.pitch - offset;
    return { at, scrollTop, w, offset, y };
  }

  /** The rendered rows leave no part of the list's space in view uncovered. */
  function expectCovered({ w, offset }: ReturnType<typeof show>) {
    const rowsEnd = w.padTop + (w.end - w.start) * g.pitch;
    expect(w.padTop).toBeLessThanOrEqual(Math.max(offset, 0) + 1e-6);
    expect(rowsEnd).toBeGreaterThanOrEqual(Math.min(offset + g.viewHeight, space) - 1e-6);
  }

  it('is capped: one pixel of scrolling moves the list by many rows', () => {
    expect(isCapped(g)).toBe(true);
    const mid = 300 + space / 2;
    expect(atFor(g, mid + 1) - atFor(g, mid)).toBeGreaterThan(18);
  });

  it.each([
    ['down from the first row', 0, 1],
    ['up from the last row', 3_000_000 - 1, -1],
    ['down through the middle', 1_500_000, 1],
    ['up through the middle', 1_500_000, -1],
  ])('steps one row at a time %s, the row whole in view, no blank strip', (_, from, dir) => {
    let s = show(from, from === 0 ? 0 : (g.count - 1) * g.pitch);
    for (let k = 1; k <= 60; k++) {
      const index = from + dir * k;
      const before = s;
      s = show(index, s.at);
      expect(s.w.start).toBeLessThanOrEqual(index);
      expect(s.w.end).toBeGreaterThan(index);
      // Whole, give or take the pixel the engine rounds the scroll position to.
      expect(s.y(index)).toBeGreaterThanOrEqual(-1);
      expect(s.y(index) + g.pitch).toBeLessThanOrEqual(g.viewHeight + 1);
      // The view moved by one row at most: the row before it is still where
      // it was on screen, give or take that row.
      expect(Math.abs(s.at - before.at)).toBeLessThanOrEqual(g.pitch + 1e-6);
      expectCovered(s);
    }
  });

  it('shows the first rows flush at the top and the last rows flush at the end', () => {
    const top = show(0, 1000);
    expect(top.w.start).toBe(0);
    expect(top.y(0)).toBeCloseTo(0, 6);
    expectCovered(top);
    const last = show(g.count - 1, 0);
    expect(last.w.end).toBe(g.count);
    expect(Math.abs(last.y(g.count - 1) + g.pitch - g.viewHeight)).toBeLessThanOrEqual(1);
    expectCovered(last);
  });

  it('covers the view at every scroll position near the ends', () => {
    for (const scrollTop of [300, 301, 317, 300 + 1000, 300 + space - 600 - 1000, 300 + space - 601, 300 + space - 600]) {
      const w = rowWindow({ ...g, scrollTop, margin: 5 });
      expectCovered({ w, offset: scrollTop - 300 } as ReturnType<typeof show>);
    }
  });

  it('follows the scroll position again once it is not the one set for its own', () => {
    const s = show(1_500_000, 0);
    // Dragged elsewhere: the window is placed for the new scroll position.
    const dragged = rowWindow({ ...g, scrollTop: s.scrollTop + 5000, at: s.at, margin: 5 });
    const fresh = rowWindow({ ...g, scrollTop: s.scrollTop + 5000, margin: 5 });
    expect(dragged).toEqual(fresh);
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
