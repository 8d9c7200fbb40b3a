// Which rows of a long list to put in the document. Putting tens of thousands
// of rows into the document costs the engine seconds (about 0.2 ms a row), so
// a long list holds only the rows in view plus a margin; spacing above and
// below stands in for the rest, and scrolling brings the hidden rows in.
//
// The engine lays out no box taller than about 33.5 million px, which a list
// of 50 px rows passes at some 670,000 rows. A list taller than
// MAX_LIST_SPACE_PX therefore takes only that much space, and the part of it
// that scrolls through the view stands for the whole list: scrolled all the
// way through that part, the view has passed every row. Above and below that
// part the list scrolls one to one, so its ends meet the page around it.

/** Lists longer than this are windowed; shorter ones keep every row. */
export const WINDOW_THRESHOLD = 1000;

/** Rows kept in the document above and below the visible ones. */
export const WINDOW_MARGIN_ROWS = 20;

/** Most space a list takes in the document, in px; well below the engine's limit. */
export const MAX_LIST_SPACE_PX = 8_000_000;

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
  /** Most space the list may take, in px. */
  maxSpace?: number;
}

/** Rows [start, end) are rendered, with padTop px of space above them and padBottom below. */
export interface RowWindow {
  start: number;
  end: number;
  padTop: number;
  padBottom: number;
}

export function isWindowed(count: number): boolean {
  return count > WINDOW_THRESHOLD;
}

/** The space the list takes in the document, in px. */
export function listSpace(count: number, pitch: number, maxSpace: number = MAX_LIST_SPACE_PX): number {
  return Math.min(count * pitch, maxSpace);
}

/**
 * Where in the whole list (`full` px tall) the view stands when it is
 * scrolled `offset` px into the list's space (`space` px tall).
 */
function listOffset(offset: number, full: number, space: number, view: number): number {
  const span = space - view;
  if (full <= space || span <= 0 || offset <= 0) return offset;
  if (offset >= span) return full - view + (offset - span);
  return (offset * (full - view)) / span;
}

/** The rows to render for a scroll position: those in view plus a margin. */
export function rowWindow(layout: RowLayout): RowWindow {
  const { count, pitch, scrollTop, listTop } = layout;
  const margin = layout.margin ?? WINDOW_MARGIN_ROWS;
  if (count <= 0) return { start: 0, end: 0, padTop: 0, padBottom: 0 };
  const view = Math.max(layout.viewHeight, 0);
  const full = count * pitch;
  const space = listSpace(count, pitch, layout.maxSpace);
  const offset = scrollTop - listTop;
  const at = listOffset(offset, full, space, view);
  // Row i stands at shift + i * pitch within the list's space.
  const shift = offset - at;
  const firstVisible = Math.floor(at / pitch);
  const lastVisible = Math.ceil((at + view) / pitch);
  // Margin rows only where they fit within the list's space.
  const firstFitting = Math.ceil(-shift / pitch - 1e-6);
  const endFitting = Math.floor((space - shift) / pitch + 1e-6);
  let start = clamp(Math.max(firstVisible - margin, firstFitting), 0, count);
  let end = clamp(Math.min(lastVisible + margin, endFitting), start, count);
  let placedShift = shift;
  if (start >= end) {
    // The view misses the list (far above it, or below a list that shrank
    // under a deep scroll position): keep the rows nearest to it, never none.
    const keep = Math.min(count, 2 * margin + 1);
    [start, end] = offset < 0 ? [0, keep] : [count - keep, count];
    placedShift = offset < 0 ? 0 : space - full;
  }
  const padTop = Math.max(0, placedShift + start * pitch);
  const padBottom = Math.max(0, space - padTop - (end - start) * pitch);
  return { start, end, padTop, padBottom };
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(Math.max(value, low), high);
}
