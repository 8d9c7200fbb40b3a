// Which rows of a long list to put in the document. Putting tens of thousands
// of rows into the document costs the engine seconds (about 0.2 ms a row), so
// a long list holds only the rows in view plus a margin; spacing above and
// below stands in for the rest, and scrolling brings the hidden rows in.

/** Lists longer than this are windowed; shorter ones keep every row. */
export const WINDOW_THRESHOLD = 1000;

/** Rows kept in the document above and below the visible ones. */
export const WINDOW_MARGIN_ROWS = 20;

export interface RowLayout {
  /** Number of rows in the list. */
  count: number;
  /** Distance from one row's top to the next row's top, in px (> 0). */
  pitch: number;
  /** How far the scrolling area is scrolled, in px. */
  scrollTop: number;
  /** Top of the list within the scrolled content, in px. */
  listTop: number;
  /** Visible height of the scrolling area, in px. */
  viewHeight: number;
  /** Rows to keep beyond the visible ones, on each side. */
  margin?: number;
}

/** Rows [start, end) are rendered; the rest is spacing. */
export interface RowWindow {
  start: number;
  end: number;
}

export function isWindowed(count: number): boolean {
  return count > WINDOW_THRESHOLD;
}

/** The rows to render for a scroll position: those in view plus a margin. */
export function rowWindow(layout: RowLayout): RowWindow {
  const { count, pitch, scrollTop, listTop, viewHeight } = layout;
  const margin = layout.margin ?? WINDOW_MARGIN_ROWS;
  if (count <= 0) return { start: 0, end: 0 };
  // The visible band in list coordinates.
  const top = scrollTop - listTop;
  const bottom = top + Math.max(viewHeight, 0);
  const firstVisible = Math.floor(top / pitch);
  const lastVisible = Math.ceil(bottom / pitch);
  const start = clamp(firstVisible - margin, 0, count);
  const end = clamp(lastVisible + margin, start, count);
  if (start < end) return { start, end };
  // The band misses the list (far above it, or below a list that shrank
  // under a deep scroll position): keep the rows nearest to it, never none.
  const keep = Math.min(count, 2 * margin + 1);
  return top < 0 ? { start: 0, end: keep } : { start: count - keep, end: count };
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(Math.max(value, low), high);
}
