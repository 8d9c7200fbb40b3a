import type { RefObject } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import {
  atFor,
  isCapped,
  isWindowed,
  revealRow,
  rowWindow,
  scrollTopFor,
  type ListGeometry,
  type RowWindow,
} from './rowWindow';

/** Row pitch assumed until a rendered row can be measured, in px. */
const ESTIMATED_PITCH_PX = 50;

export type ShownRows = RowWindow;

function scrollParent(el: HTMLElement): HTMLElement {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return p;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

/** Distance between two neighbouring rows of the list, gap included. */
function measurePitch(list: HTMLElement): number | null {
  const [a, b] = [list.children[0] as HTMLElement | undefined, list.children[1] as HTMLElement | undefined];
  // Rectangles keep fractions of a pixel, which add up over many rows.
  const pitch = a && b ? b.getBoundingClientRect().top - a.getBoundingClientRect().top : 0;
  if (pitch > 0) return pitch;
  const height = a ? a.getBoundingClientRect().height : 0;
  if (height > 0) return height + (parseFloat(getComputedStyle(list).rowGap) || 0);
  return null;
}

const samePlace = (a: RowWindow | null, b: RowWindow) =>
  a !== null && a.start === b.start && a.end === b.end && a.padTop === b.padTop && a.padBottom === b.padBottom;

/** What the page does with a list of rows beside drawing it. */
export interface RowWindowControl {
  /** The rows to render, or null while the list is short enough to render whole. */
  shown: ShownRows | null;
  /** Moves the view the least that shows row `index` whole (a short list scrolls by itself). */
  reveal: (index: number) => void;
  /** How many rows a view holds, for paging. */
  rowsPerView: () => number;
}

/** Wheel deltas come in pixels, lines or pages. */
function wheelPixels(e: WheelEvent, pitch: number, view: number): number {
  if (e.deltaMode === WheelEvent.DOM_DELTA_LINE) return e.deltaY * pitch;
  if (e.deltaMode === WheelEvent.DOM_DELTA_PAGE) return e.deltaY * view;
  return e.deltaY;
}

/**
 * For a list of `count` equal-height rows rendered into `listRef`: the rows
 * to render for the current scroll position and the spacing that stands in
 * for the others, following scrolling and resizing of the nearest scrolling
 * ancestor. In a list too tall to lay out whole (see rowWindow), the wheel
 * and the scrolling keys move the list by rows' pixels, not by scaled ones.
 */
export function useRowWindow(count: number, listRef: RefObject<HTMLElement>): RowWindowControl {
  const windowed = isWindowed(count);
  const [placed, setPlaced] = useState<RowWindow | null>(null);
  const pitch = useRef(ESTIMATED_PITCH_PX);
  // The list's own position, and the scroll position set for it.
  const own = useRef<{ at: number; scrollTop: number } | null>(null);
  const control = useRef<{ geometry: () => ListGeometry; moveTo: (at: number) => void; at: () => number } | null>(null);

  useLayoutEffect(() => {
    const list = listRef.current;
    own.current = null;
    if (!windowed || !list) {
      control.current = null;
      setPlaced(null);
      return;
    }
    const scroller = scrollParent(list);
    const geometry = (): ListGeometry => ({
      count,
      pitch: pitch.current,
      listTop: list.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop,
      viewHeight: scroller.clientHeight || window.innerHeight,
    });
    const currentAt = (g: ListGeometry) => {
      const mine = own.current;
      if (mine && Math.abs(mine.scrollTop - scroller.scrollTop) < 1) return mine.at;
      own.current = null;
      return atFor(g, scroller.scrollTop);
    };
    const update = () => {
      const measured = measurePitch(list);
      if (measured) pitch.current = measured;
      const g = geometry();
      const next = rowWindow({ ...g, scrollTop: scroller.scrollTop, at: currentAt(g) });
      setPlaced((prev) => (samePlace(prev, next) ? prev : next));
    };
    const moveTo = (at: number) => {
      const g = geometry();
      const target = Math.max(at, atFor(g, 0));
      const wanted = scrollTopFor(g, target);
      scroller.scrollTop = wanted;
      // Past either end the engine stops the scroll position, and the list
      // stands where that position puts it.
      const reached = scroller.scrollTop;
      own.current = { at: Math.abs(reached - wanted) < 1 ? target : atFor(g, reached), scrollTop: reached };
      update();
    };
    control.current = { geometry, moveTo, at: () => currentAt(geometry()) };

    const onWheel = (e: WheelEvent) => {
      const g = geometry();
      if (e.defaultPrevented || e.ctrlKey || e.deltaY === 0 || !isCapped(g)) return;
      e.preventDefault();
      moveTo(currentAt(g) + wheelPixels(e, g.pitch, g.viewHeight));
    };
    // The content area itself focused: its scrolling keys, by rows' pixels.
    const onKey = (e: KeyboardEvent) => {
      const g = geometry();
      if (e.target !== scroller || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || !isCapped(g)) return;
      const at = currentAt(g);
      const page = Math.max(g.viewHeight - g.pitch, g.pitch);
      const moves: Record<string, number> = {
        ArrowDown: at + g.pitch,
        ArrowUp: at - g.pitch,
        PageDown: at + page,
        PageUp: at - page,
        Home: atFor(g, 0),
        End: atFor(g, scroller.scrollHeight),
      };
      const next = moves[e.key];
      if (next === undefined) return;
      e.preventDefault();
      moveTo(next);
    };

    update();
    const target: EventTarget = scroller === document.scrollingElement ? window : scroller;
    target.addEventListener('scroll', update, { passive: true });
    scroller.addEventListener('wheel', onWheel, { passive: false });
    scroller.addEventListener('keydown', onKey);
    window.addEventListener('resize', update);
    return () => {
      control.current = null;
      target.removeEventListener('scroll', update);
      scroller.removeEventListener('wheel', onWheel);
      scroller.removeEventListener('keydown', onKey);
      window.removeEventListener('resize', update);
    };
  }, [windowed, count, listRef]);

  const reveal = (index: number) => {
    const c = control.current;
    if (!c) return;
    c.moveTo(revealRow(c.geometry(), c.at(), index));
  };
  const rowsPerView = () => {
    const c = control.current;
    const list = listRef.current;
    if (c) {
      const g = c.geometry();
      return Math.max(1, Math.floor(g.viewHeight / g.pitch));
    }
    const measured = list ? measurePitch(list) : null;
    const view = list ? scrollParent(list).clientHeight : 0;
    return Math.max(1, Math.floor((view || window.innerHeight) / (measured ?? ESTIMATED_PITCH_PX)));
  };

  if (!windowed) return { shown: null, reveal, rowsPerView };
  // Before the first measurement: the first rows, so something shows at once.
  const first =
    placed ?? rowWindow({ count, pitch: pitch.current, scrollTop: 0, listTop: 0, viewHeight: window.innerHeight });
  // The list shrank since the last scroll: its next update places it anew.
  const shown =
    first.end <= count
      ? first
      : rowWindow({ count, pitch: pitch.current, scrollTop: 0, listTop: 0, viewHeight: window.innerHeight });
  return { shown, reveal, rowsPerView };
}
