import type { RefObject } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { isWindowed, rowWindow, type RowWindow } from './rowWindow';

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

/**
 * For a list of `count` equal-height rows rendered into `listRef`: null while
 * the list is short enough to render whole, else the rows to render for the
 * current scroll position and the spacing that stands in for the others.
 * Follows scrolling and resizing of the nearest scrolling ancestor.
 */
export function useRowWindow(count: number, listRef: RefObject<HTMLElement>): ShownRows | null {
  const windowed = isWindowed(count);
  const [placed, setPlaced] = useState<RowWindow | null>(null);
  const pitch = useRef(ESTIMATED_PITCH_PX);

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!windowed || !list) {
      setPlaced(null);
      return;
    }
    const scroller = scrollParent(list);
    const update = () => {
      const measured = measurePitch(list);
      if (measured) pitch.current = measured;
      const listTop = list.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
      const next = rowWindow({
        count,
        pitch: pitch.current,
        scrollTop: scroller.scrollTop,
        listTop,
        viewHeight: scroller.clientHeight || window.innerHeight,
      });
      setPlaced((prev) => (samePlace(prev, next) ? prev : next));
    };
    update();
    const target: EventTarget = scroller === document.scrollingElement ? window : scroller;
    target.addEventListener('scroll', update, { passive: true });
    window.addEventListener('resize', update);
    return () => {
      target.removeEventListener('scroll', update);
      window.removeEventListener('resize', update);
    };
  }, [windowed, count, listRef]);

  if (!windowed) return null;
  // Before the first measurement: the first rows, so something shows at once.
  const shown =
    placed ?? rowWindow({ count, pitch: pitch.current, scrollTop: 0, listTop: 0, viewHeight: window.innerHeight });
  if (shown.end <= count) return shown;
  // The list shrank since the last scroll: its next update places it anew.
  return rowWindow({ count, pitch: pitch.current, scrollTop: 0, listTop: 0, viewHeight: window.innerHeight });
}
