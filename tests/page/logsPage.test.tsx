import { act, fireEvent, render, screen } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { describe, expect, it, vi } from 'vitest';
import { LogRing } from '../../ui/src/logRing';
import { LogsPage } from '../../ui/src/pages/LogsPage';

const qa = (sel: string) => Array.from(document.querySelectorAll<HTMLElement>(sel));
const output = () => document.querySelector('.log-output') as HTMLElement;
const subtitle = () => document.querySelector('.page-subtitle')!.textContent;

/** The Logs page fed from a ring the test controls, standing in for the root view. */
function Harness({ ring, hook }: { ring: LogRing; hook: (push: (lines: string[]) => void) => void }) {
  const [revision, setRevision] = useState(0);
  hook((lines) => {
    lines.forEach((l) => ring.push(l));
    setRevision((r) => r + 1);
  });
  return (
    <LogsPage
      logs={ring}
      revision={revision}
      onClear={() => {
        ring.clear();
        setRevision((r) => r + 1);
      }}
    />
  );
}

function setup(initial: string[] = []) {
  const ring = new LogRing();
  initial.forEach((l) => ring.push(l));
  let push!: (lines: string[]) => void;
  const scrolls = vi.spyOn(HTMLElement.prototype, 'scrollIntoView').mockImplementation(() => undefined);
  const view = render(<Harness ring={ring} hook={(p) => (push = p)} />);
  return { ring, view, scrolls, push: (lines: string[]) => act(() => push(lines)) };
}

function rendered() {
  return qa('.log-output > .log-line').map((row) => [row.className, row.querySelector('.log-num')!.textContent, row.lastChild!.textContent]);
}

describe('Logs page structure', () => {
  it('shows the waiting text and a count of 0 when empty', () => {
    setup();
    expect(document.querySelector('.log-page > .log-header > div > h1.page-title')!.textContent).toBe('VPN Logs');
    expect(subtitle()).toBe('0 lines captured');
    expect(screen.getByRole('button', { name: 'Clear' }).className).toBe('btn btn-ghost btn-sm');
    const children = Array.from(output().children);
    expect(children.map((c) => [c.className, c.textContent])).toEqual([
      ['log-empty', 'Waiting for VPN log output\u2026'],
      ['', ''],
    ]);
  });

  it('says "1 lines captured" for one line', () => {
    setup(['[OUT] only']);
    expect(subtitle()).toBe('1 lines captured');
  });

  it('numbers, colours and ends with the empty marker', () => {
    setup(['[OUT] plain', '[ERR] failed', '[LOG] note', '[LOG] and [ERR] both', '[OUT] says [ERR] inside', 'bare  spaced  ']);
    expect(rendered()).toEqual([
      ['log-line', '   1', '[OUT] plain'],
      ['log-line log-err', '   2', '[ERR] failed'],
      ['log-line log-info', '   3', '[LOG] note'],
      ['log-line log-err', '   4', '[LOG] and [ERR] both'],
      ['log-line log-err', '   5', '[OUT] says [ERR] inside'],
      ['log-line', '   6', 'bare  spaced  '],
    ]);
    const last = output().lastElementChild!;
    expect(last.className).toBe('');
    expect(last.childNodes).toHaveLength(0);
    expect(document.querySelector('.log-empty')).toBeNull();
  });

  it('numbers a full buffer 1 to 1000 and renumbers as lines arrive', () => {
    const lines = Array.from({ length: 1000 }, (_, i) => `[OUT] ${i + 1}`);
    const { push } = setup(lines);
    let rows = rendered();
    expect(rows).toHaveLength(1000);
    expect(rows[0]!.slice(1)).toEqual(['   1', '[OUT] 1']);
    expect(rows[999]!.slice(1)).toEqual(['1000', '[OUT] 1000']);
    push(['[OUT] 1001', '[OUT] 1002']);
    rows = rendered();
    expect(rows).toHaveLength(1000);
    expect(rows[0]!.slice(1)).toEqual(['   1', '[OUT] 3']);
    expect(rows[998]!.slice(1)).toEqual([' 999', '[OUT] 1001']);
    expect(rows[999]!.slice(1)).toEqual(['1000', '[OUT] 1002']);
    expect(subtitle()).toBe('1000 lines captured');
  });

  it('clears to the waiting text and numbers new lines from 1', () => {
    const { push } = setup(['[OUT] a', '[OUT] b']);
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(subtitle()).toBe('0 lines captured');
    expect(rendered()).toEqual([]);
    expect(document.querySelector('.log-empty')).not.toBeNull();
    push(['[OUT] c']);
    expect(rendered()).toEqual([['log-line', '   1', '[OUT] c']]);
    expect(document.querySelector('.log-empty')).toBeNull();
    expect(output().children).toHaveLength(2);
  });
});

describe('following the end', () => {
  function geometry(el: HTMLElement, scrollHeight: number, clientHeight: number) {
    let top = 0;
    Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => scrollHeight });
    Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => clientHeight });
    Object.defineProperty(el, 'scrollTop', { configurable: true, get: () => top, set: (v: number) => (top = v) });
    return (distanceFromBottom: number) => {
      top = scrollHeight - clientHeight - distanceFromBottom;
      fireEvent.scroll(el);
    };
  }

  it('scrolls the end marker into view when first drawn', () => {
    const { scrolls } = setup(['[OUT] a']);
    expect(scrolls).toHaveBeenCalled();
    expect(scrolls.mock.contexts.at(-1)).toBe(output().lastElementChild);
  });

  it.each([
    [0, true],
    [39, true],
    [40, false],
    [400, false],
  ])('scrolled %i px above the end, a new line follows = %s', (distance, follows) => {
    const { scrolls, push } = setup(['[OUT] a']);
    const scrollTo = geometry(output(), 2000, 300);
    scrollTo(distance);
    scrolls.mockClear();
    push(['[OUT] b']);
    expect(scrolls.mock.calls.length > 0).toBe(follows);
    if (follows) expect(scrolls.mock.contexts[0]).toBe(output().lastElementChild);
  });

  it('starts following again after scrolling back near the end', () => {
    const { scrolls, push } = setup(['[OUT] a']);
    const scrollTo = geometry(output(), 2000, 300);
    scrollTo(100);
    scrollTo(10);
    scrolls.mockClear();
    push(['[OUT] b']);
    expect(scrolls).toHaveBeenCalledTimes(1);
  });

  it('follows again after Clear, even from the very top where no scroll event fires', () => {
    const { scrolls, push } = setup(['[OUT] a', '[OUT] b']);
    geometry(output(), 2000, 300)(1700);
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    scrolls.mockClear();
    push(['[OUT] c']);
    expect(scrolls).toHaveBeenCalledTimes(1);
    expect(scrolls.mock.contexts[0]).toBe(output().lastElementChild);
  });

  it('opens at the end again after leaving while scrolled up', () => {
    const { scrolls, view } = setup(['[OUT] a']);
    geometry(output(), 2000, 300)(500);
    view.unmount();
    scrolls.mockClear();
    const ring = new LogRing();
    ring.push('[OUT] a');
    render(<LogsPage logs={ring} revision={0} onClear={() => undefined} />);
    expect(scrolls).toHaveBeenCalledTimes(1);
  });
});
