// Which rows of a long list to put in the document. Putting tens of thousands
// of rows into the document costs the engine seconds (about 0.2 ms a row), so
// a long list holds only the rows in view plus a margin; spacing above and
// below stands in for the rest, and scrolling brings the hidden rows in.
//
// The engine lays out no box taller than about 33.5 million px, which a list
// of 50 px rows passes at some 670,000 rows. A list taller than
// MAX_LIST_SPACE_PX therefore takes only that much space, and the part of it
// that scrolls through the view stands for the whole list: scrolled all the
// way through that part, the view has passed every row. Near its two ends, and
// above and below it, the list scrolls one to one, so its first and last rows
// meet the page around it without a gap.
//
// In the scaled middle one pixel of scrolling moves the list by many rows'
// pixels, so keys and the wheel do not scroll it natively: they move the
// list's own position (`at`, in the whole list's pixels) and set the scroll
// position to match; the window follows `at` while the scroll position is the
// one set for it.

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
  /** The list's own position (see revealRow), used while scrollTop matches it. */
  at?: number;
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

/** How the list's space maps onto the whole list. */
interface Mapping {
  full: number;
  space: number;
  view: number;
  /** Scroll offsets of the list's space with a view inside it: [0, span]. */
  span: number;
  /** Length of the one-to-one stretch at each end of the span. */
  edge: number;
}

function mapping(count: number, pitch: number, viewHeight: number, maxSpace?: number): Mapping {
  const view = Math.max(viewHeight, 0);
  const full = count * pitch;
  const space = listSpace(count, pitch, maxSpace);
  const span = space - view;
  // Wide enough that rows in view near the ends never reach past the space.
  const edge = Math.max(0, Math.min(2 * (view + pitch), span / 4));
  return { full, space, view, span, edge };
}

const isScaled = (m: Mapping) => m.full > m.space && m.span > 2 * m.edge;

/**
 * Where in the whole list the view stands when it is scrolled `offset` px
 * into the list's space.
 */
function listOffset(offset: number, m: Mapping): number {
  const { full, view, span, edge } = m;
  if (!isScaled(m) || offset <= edge) return offset;
  if (offset >= span - edge) return full - view - (span - offset);
  return edge + ((offset - edge) * (full - view - 2 * edge)) / (span - 2 * edge);
}

/** The scroll offset into the list's space that shows the whole list from `at` on. */
function spaceOffset(at: number, m: Mapping): number {
  const { full, view, span, edge } = m;
  if (!isScaled(m) || at <= edge) return at;
  if (at >= full - view - edge) return span - (full - view - at);
  return edge + ((at - edge) * (span - 2 * edge)) / (full - view - 2 * edge);
}

/** Where the list is and how much of it is seen, for the functions below. */
export interface ListGeometry {
  count: number;
  pitch: number;
  listTop: number;
  viewHeight: number;
  maxSpace?: number;
}

/** The scroll position at which the view shows the whole list from `at` on. */
export function scrollTopFor(g: ListGeometry, at: number): number {
  return g.listTop + spaceOffset(at, mapping(g.count, g.pitch, g.viewHeight, g.maxSpace));
}

/** Where in the whole list the view stands at a scroll position. */
export function atFor(g: ListGeometry, scrollTop: number): number {
  return listOffset(scrollTop - g.listTop, mapping(g.count, g.pitch, g.viewHeight, g.maxSpace));
}

/** Whether one pixel of scrolling moves the list by more than one. */
export function isCapped(g: ListGeometry): boolean {
  return isScaled(mapping(g.count, g.pitch, g.viewHeight, g.maxSpace));
}

/** The list's position after the least move that shows row `index` whole. */
export function revealRow(g: ListGeometry, at: number, index: number): number {
  const top = index * g.pitch;
  if (top < at) return top;
  const bottom = top + g.pitch;
  if (bottom > at + g.viewHeight) return bottom - g.viewHeight;
  return at;
}

/** The rows to render for a scroll position: those in view plus a margin. */
export function rowWindow(layout: RowLayout): RowWindow {
  const { count, pitch, scrollTop, listTop } = layout;
  const margin = layout.margin ?? WINDOW_MARGIN_ROWS;
  if (count <= 0) return { start: 0, end: 0, padTop: 0, padBottom: 0 };
  const m = mapping(count, pitch, layout.viewHeight, layout.maxSpace);
  const { full, space, view } = m;
  const offset = scrollTop - listTop;
  // The list's own position counts while the scroll position is the one set
  // for it, give or take the engine's rounding; only in the scaled middle,
  // where rows in view stand clear of the space's ends.
  const own = layout.at;
  const useOwn =
    own !== undefined &&
    isScaled(m) &&
    offset > m.edge &&
    offset < m.span - m.edge &&
    Math.abs(spaceOffset(own, m) - offset) <= 1;
  const at = useOwn ? own : listOffset(offset, m);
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
