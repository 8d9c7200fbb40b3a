import { act, fireEvent, render, screen } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { describe, expect, it, vi } from 'vitest';
import { LOG_LINES } from '../../ui/src/limits';
import { padLineNumber } from '../../ui/src/logFormat';
import { LogRing } from '../../ui/src/logRing';
import { LogsPage } from '../../ui/src/pages/LogsPage';
import { FOLDED_LENGTH } from '../../ui/src/logFold';
import { installBridge, settle } from './fakeBridge';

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

/** The page over a ring holding `initial`; the ring holds as many lines as the root view's unless told otherwise. */
function setup(initial: string[] = [], capacity = LOG_LINES) {
  const ring = new LogRing(capacity);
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

  it('numbers a full buffer from 1 and renumbers as lines arrive', () => {
    const n = LOG_LINES;
    const lines = Array.from({ length: n }, (_, i) => `[OUT] ${i + 1}`);
    const { push } = setup(lines);
    let rows = rendered();
    expect(rows).toHaveLength(n);
    expect(rows[0]!.slice(1)).toEqual(['   1', '[OUT] 1']);
    expect(rows[n - 1]!.slice(1)).toEqual([padLineNumber(n), `[OUT] ${n}`]);
    push([`[OUT] ${n + 1}`, `[OUT] ${n + 2}`]);
    rows = rendered();
    expect(rows).toHaveLength(n);
    expect(rows[0]!.slice(1)).toEqual(['   1', '[OUT] 3']);
    expect(rows[n - 2]!.slice(1)).toEqual([padLineNumber(n - 1), `[OUT] ${n + 1}`]);
    expect(rows[n - 1]!.slice(1)).toEqual([padLineNumber(n), `[OUT] ${n + 2}`]);
    expect(subtitle()).toBe(`${n} lines captured`);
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

/** Gives the test DOM's scrolling area a size; returns a way to scroll it. */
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

describe('following the end', () => {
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

const tool = (name: string) => screen.getByRole('button', { name });
const count = () => document.querySelector('.log-count')!.textContent;
const filterBox = () => document.querySelector('.log-tools input') as HTMLInputElement;
/** Number and text of the rows the filter lets through. */
const visible = () =>
  qa('.log-output > .log-line')
    .filter((row) => !row.hidden)
    .map((row) => [row.querySelector('.log-num')!.textContent, row.childNodes[1]!.textContent]);

const MIXED = ['[OUT] Started tunnel', '[LOG] handshake WARN slow', '[ERR] error: warn(1) a.b', '[OUT] warning: x', '[LOG] done'];

describe('filter and kinds', () => {
  it.each<[string, string, Array<'OUT' | 'ERR' | 'LOG'>, string[]]>([
    ['no filter', '', [], ['   1', '   2', '   3', '   4', '   5']],
    ['a substring in any case', 'WaRn', [], ['   2', '   3', '   4']],
    ['characters taken literally', 'warn(1) a.b', [], ['   3']],
    ['a dot is no wildcard', 'a.', [], ['   3']],
    ['nothing matches', 'absent', [], []],
    ['one kind off', '', ['OUT'], ['   2', '   3', '   5']],
    ['two kinds off, with text', 'warn', ['OUT', 'LOG'], ['   3']],
    ['every kind off', '', ['OUT', 'ERR', 'LOG'], []],
  ])('%s', (_, text, off, shown) => {
    setup(MIXED);
    fireEvent.input(filterBox(), { target: { value: text } });
    for (const kind of off) fireEvent.click(tool(kind));
    expect(visible().map(([num]) => num)).toEqual(shown);
    expect(count()).toBe(`${shown.length} of 5 lines`);
    // The header still counts the whole buffer.
    expect(subtitle()).toBe('5 lines captured');
  });

  it.each([
    ['an accented letter', 'été', '   1'],
    ['a letter beyond the 16-bit range', '\u{10400}', '   2'],
  ])('ignores the case of %s', (_, text, num) => {
    setup(['[OUT] Summer: ÉTÉ', '[OUT] Deseret \u{10428}']);
    fireEvent.input(filterBox(), { target: { value: text } });
    expect(visible().map(([n]) => n)).toEqual([num]);
  });

  it('marks the kind toggles and lets a kind back in', () => {
    setup(MIXED);
    expect(tool('ERR').getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(tool('ERR'));
    expect(tool('ERR').getAttribute('aria-pressed')).toBe('false');
    expect(count()).toBe('4 of 5 lines');
    fireEvent.click(tool('ERR'));
    expect(count()).toBe('5 of 5 lines');
  });

  it('applies to lines as they arrive and as they leave the buffer', () => {
    const ring = new LogRing(3);
    let push!: (lines: string[]) => void;
    vi.spyOn(HTMLElement.prototype, 'scrollIntoView').mockImplementation(() => undefined);
    render(<Harness ring={ring} hook={(p) => (push = p)} />);
    fireEvent.input(filterBox(), { target: { value: 'keep' } });
    act(() => push(['[OUT] keep 1', '[OUT] drop 2']));
    expect(count()).toBe('1 of 2 lines');
    act(() => push(['[OUT] keep 3', '[OUT] drop 4']));
    // "keep 1" fell off the top; numbers are positions in the buffer.
    expect(visible()).toEqual([['   2', '[OUT] keep 3']]);
    expect(count()).toBe('1 of 3 lines');
    fireEvent.input(filterBox(), { target: { value: '' } });
    expect(visible().map(([, text]) => text)).toEqual(['[OUT] drop 2', '[OUT] keep 3', '[OUT] drop 4']);
  });
});

describe('a filter over many lines', () => {
  const ROW_PX = 20;
  // 1000 lines in a ring of their own size, whatever the root view holds.
  const lines = Array.from({ length: 1000 }, (_, i) => `[OUT] line ${i + 1}${i % 2 ? ' odd' : ''}`);
  const setupLines = () => setup(lines, lines.length);
  let filterText = '';
  const isShown = (row: HTMLElement) => row.textContent!.includes(filterText);

  /** Animation frames held until the test runs them. */
  function holdFrames() {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
    return () => {
      const due = frames.splice(0);
      act(() => due.forEach((f) => f(performance.now())));
      return due.length;
    };
  }

  /** Rows laid out one under the other, ROW_PX each, the output's top at 0. */
  function layOut() {
    const host = output();
    geometry(host, 1000 * ROW_PX, 300);
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      let y = 0;
      if (this.classList.contains('log-line')) {
        for (let el = this.previousElementSibling; el; el = el.previousElementSibling) if (!(el as HTMLElement).hidden) y += ROW_PX;
        y -= host.scrollTop;
      }
      return { top: y, bottom: y + ROW_PX, left: 0, right: 0, width: 0, height: ROW_PX, x: 0, y } as DOMRect;
    });
  }

  const type = (text: string) => {
    filterText = text;
    fireEvent.input(filterBox(), { target: { value: text } });
  };
  const rows = () => qa('.log-output > .log-line');
  const behind = () => rows().filter((row) => row.hidden === isShown(row));

  it('draws the rows at the end first while following, and the rest in later frames', () => {
    const runFrames = holdFrames();
    setupLines();
    type('odd');
    // The outcome is whole at once; the rows in view (the last ones) are drawn.
    expect(count()).toBe('500 of 1000 lines');
    expect(behind().length).toBeGreaterThan(0);
    expect(rows().slice(-100).filter((row) => row.hidden === isShown(row))).toEqual([]);
    let frames = 0;
    while (runFrames() > 0) frames++;
    expect(behind()).toEqual([]);
    // 500 rows hidden at a budget's worth per frame.
    expect(frames).toBeGreaterThan(1);
    type('');
    expect(rows().slice(-30).every((row) => !row.hidden)).toBe(true);
    while (runFrames() > 0);
    expect(behind()).toEqual([]);
  });

  it('keeps the first row in view where it is while rows above it catch up', () => {
    const runFrames = holdFrames();
    setupLines();
    layOut();
    type('odd');
    while (runFrames() > 0);
    // Scrolled up: the view starts at "line 600" (the 300th row shown).
    const host = output();
    host.scrollTop = 299 * ROW_PX;
    fireEvent.scroll(host);
    const first = rows()[599]!;
    expect(first.getBoundingClientRect().top).toBe(0);
    type('');
    expect(count()).toBe('1000 of 1000 lines');
    // The rows from the first one in view on are drawn first ...
    expect(rows().slice(599, 650).filter((row) => row.hidden)).toEqual([]);
    expect(behind().length).toBeGreaterThan(0);
    // ... and while the rows above come back, it does not move.
    while (runFrames() > 0) expect(first.getBoundingClientRect().top).toBe(0);
    expect(behind()).toEqual([]);
    expect(host.scrollTop).toBe(599 * ROW_PX);
  });

  it('lets a new keystroke replace a catch-up still under way', () => {
    const runFrames = holdFrames();
    setupLines();
    type('odd');
    type('line 1');
    expect(count()).toBe(`${lines.filter((l) => l.includes('line 1')).length} of 1000 lines`);
    while (runFrames() > 0);
    expect(behind()).toEqual([]);
  });
});

describe('Copy and Save', () => {
  function stubClipboard() {
    const writeText = vi.fn((_: string) => Promise.resolve());
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    return writeText;
  }
  const long = `[OUT] ${'y'.repeat(5000)}`;

  it('copies the shown lines whole, one per line', () => {
    const writeText = stubClipboard();
    setup([...MIXED, long]);
    fireEvent.input(filterBox(), { target: { value: 'o' } });
    fireEvent.click(tool('ERR'));
    fireEvent.click(tool('Copy'));
    expect(writeText).toHaveBeenCalledWith(`[OUT] Started tunnel\n[LOG] handshake WARN slow\n[OUT] warning: x\n[LOG] done\n${long}\n`);
    expect(tool('Copied!')).toBeTruthy();
    fireEvent.input(filterBox(), { target: { value: 'yyy' } });
    fireEvent.click(tool('Copied!'));
    expect(writeText).toHaveBeenLastCalledWith(`${long}\n`);
  });

  it('saves the shown lines through save_log and says so', async () => {
    const bridge = installBridge();
    bridge.reply('save_log', () => '/home/u/tarno.log');
    setup(MIXED);
    fireEvent.click(tool('LOG'));
    fireEvent.click(tool('Save\u2026'));
    await settle();
    expect(bridge.callsOf('save_log')).toEqual([{ text: '[OUT] Started tunnel\n[ERR] error: warn(1) a.b\n[OUT] warning: x\n' }]);
    expect(tool('Saved!')).toBeTruthy();
  });

  it('takes a cancelled dialog quietly and shows a failure', async () => {
    const bridge = installBridge();
    bridge.reply('save_log', () => null);
    setup(['[OUT] a']);
    fireEvent.click(tool('Save\u2026'));
    await settle();
    expect(tool('Save\u2026')).toBeTruthy();
    expect(document.querySelector('.error-msg')).toBeNull();
    bridge.reply('save_log', () => {
      throw 'Cannot write /x/tarno.log: Permission denied (os error 13)';
    });
    fireEvent.click(tool('Save\u2026'));
    await settle();
    expect(document.querySelector('.error-msg')!.textContent).toBe('Cannot write /x/tarno.log: Permission denied (os error 13)');
  });
});

describe('Pause', () => {
  it('stops following until the view has left the end and comes back', () => {
    const { scrolls, push } = setup(['[OUT] a']);
    const scrollTo = geometry(output(), 2000, 300);
    scrollTo(0);
    fireEvent.click(tool('Pause'));
    expect(tool('Pause').getAttribute('aria-pressed')).toBe('true');
    scrolls.mockClear();
    push(['[OUT] b']);
    // Still at the end, yet paused: neither new lines nor a scroll at the end move it.
    scrollTo(5);
    push(['[OUT] c']);
    expect(scrolls).not.toHaveBeenCalled();
    scrollTo(200);
    scrollTo(10);
    expect(tool('Pause').getAttribute('aria-pressed')).toBe('false');
    push(['[OUT] d']);
    expect(scrolls).toHaveBeenCalledTimes(1);
  });

  it('resumes when pressed again, at the end at once', () => {
    const { scrolls, push } = setup(['[OUT] a']);
    geometry(output(), 2000, 300)(500);
    fireEvent.click(tool('Pause'));
    scrolls.mockClear();
    fireEvent.click(tool('Pause'));
    expect(scrolls).toHaveBeenCalledTimes(1);
    expect(scrolls.mock.contexts[0]).toBe(output().lastElementChild);
    push(['[OUT] b']);
    expect(scrolls).toHaveBeenCalledTimes(2);
  });
});

describe('the Logs page for assistive technology', () => {
  it('labels the filter field', () => {
    setup();
    expect(screen.getByRole('textbox', { name: 'Filter lines' })).toBe(filterBox());
  });

  it('announces new lines only: positions are not read, and rows that go or change are not news', () => {
    const { push } = setup(Array.from({ length: LOG_LINES }, (_, i) => `[OUT] ${i}`));
    const log = screen.getByRole('log', { name: 'VPN Logs' });
    expect(log.getAttribute('aria-relevant')).toBe('additions');
    push(['[OUT] next']);
    // Every row's number moved down by one; none of them is exposed.
    const numbers = qa('.log-output .log-num');
    expect(numbers).toHaveLength(LOG_LINES);
    expect(numbers.every((n) => n.getAttribute('aria-hidden') === 'true')).toBe(true);
  });

  it('shows a failed Save as an alert', async () => {
    const bridge = installBridge();
    bridge.reply('save_log', () => {
      throw 'Cannot write /x: Permission denied (os error 13)';
    });
    setup(['[OUT] a']);
    fireEvent.click(tool('Save\u2026'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Cannot write /x: Permission denied (os error 13)');
  });
});

describe('a full buffer seen away from the end', () => {
  const ROW_PX = 20;
  const VIEW_PX = 300;
  const full = Array.from({ length: LOG_LINES }, (_, i) => `[OUT] line ${i + 1}`);
  // A line well inside the full buffer, with 200 lines above it to leave.
  const seen = Math.floor(LOG_LINES * 0.6);

  /** Rows one under the other, ROW_PX each; the content's height follows the rows. */
  function layOut() {
    const host = output();
    let top = 0;
    const rowCount = () => host.querySelectorAll('.log-line').length;
    Object.defineProperty(host, 'scrollHeight', { configurable: true, get: () => rowCount() * ROW_PX });
    Object.defineProperty(host, 'clientHeight', { configurable: true, get: () => VIEW_PX });
    Object.defineProperty(host, 'scrollTop', {
      configurable: true,
      get: () => top,
      set: (v: number) => (top = Math.max(0, Math.min(v, rowCount() * ROW_PX - VIEW_PX))),
    });
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      let y = 0;
      if (this.classList.contains('log-line')) {
        for (let el = this.previousElementSibling; el; el = el.previousElementSibling) if (!(el as HTMLElement).hidden) y += ROW_PX;
        y -= host.scrollTop;
      }
      return { top: y, bottom: y + ROW_PX, left: 0, right: 0, width: 0, height: ROW_PX, x: 0, y } as DOMRect;
    });
    return (scrollTop: number) => {
      host.scrollTop = scrollTop;
      fireEvent.scroll(host);
    };
  }

  /** The text of the first row in view and how far its top stands from the view's top. */
  function firstInView(): [string, number] {
    const row = qa('.log-output > .log-line').find((r) => r.getBoundingClientRect().bottom > 0)!;
    return [row.lastChild!.textContent!, row.getBoundingClientRect().top];
  }

  it.each([
    ['paused', true],
    ['scrolled up', false],
  ])('%s: the first line in view holds still while lines leave the buffer above it', (_, pause) => {
    const { push } = setup(full);
    const scrollTo = layOut();
    scrollTo((seen - 1) * ROW_PX + 7);
    if (pause) fireEvent.click(tool('Pause'));
    expect(firstInView()).toEqual([`[OUT] line ${seen}`, -7]);
    for (let i = 0; i < 5; i++) push(Array.from({ length: 40 }, (_, j) => `[OUT] new ${i}-${j}`));
    expect(firstInView()).toEqual([`[OUT] line ${seen}`, -7]);
    // 200 lines have left from above: the view stands 200 rows higher.
    expect(output().scrollTop).toBe((seen - 201) * ROW_PX + 7);
  });

  it('lets the view move on once the line it showed has left the buffer', () => {
    const { push } = setup(full);
    const scrollTo = layOut();
    scrollTo(10 * ROW_PX);
    fireEvent.click(tool('Pause'));
    push(Array.from({ length: 50 }, (_, j) => `[OUT] new ${j}`));
    // Lines 11 to 50 are gone; the first line kept takes the top.
    expect(firstInView()).toEqual(['[OUT] line 51', 0]);
  });
});

describe('long lines', () => {
  const row = () => qa('.log-output > .log-line')[0]!;

  it.each<[string, string, string | null]>([
    ['up to the fold: whole', 'x'.repeat(2048 - 6), null],
    ['beyond it: folded to its start', 'x'.repeat(5000), 'show all (5 KB)'],
    ['a pair at the cut stays whole', `${'x'.repeat(FOLDED_LENGTH - 7)}\u{1F600}${'z'.repeat(3000)}`, 'show all (4 KB)'],
  ])('%s', (_, text, label) => {
    const line = `[OUT] ${text}`;
    setup([line]);
    const more = row().querySelector('button.log-more');
    if (label === null) {
      expect(more).toBeNull();
      expect(row().childNodes[1]!.textContent).toBe(line);
      return;
    }
    const start = row().childNodes[1]!.textContent!;
    expect(line.startsWith(start)).toBe(true);
    expect(start.length).toBeLessThanOrEqual(FOLDED_LENGTH);
    expect(start.length).toBeGreaterThanOrEqual(FOLDED_LENGTH - 1);
    expect(/[\uD800-\uDBFF]$/.test(start)).toBe(false);
    expect(more!.textContent).toBe(label);
    fireEvent.click(more!);
    expect(row().childNodes[1]!.textContent).toBe(line);
    expect(row().querySelector('.log-more')).toBeNull();
    expect(row().querySelector('.log-num')!.textContent).toBe('   1');
  });

  it('keeps the focus on the line whose "show all" was pressed', () => {
    setup([`[OUT] ${'x'.repeat(5000)}`, '[OUT] short']);
    const more = row().querySelector<HTMLButtonElement>('button.log-more')!;
    more.focus();
    fireEvent.click(more);
    expect(row().querySelector('.log-more')).toBeNull();
    expect(document.activeElement).toBe(row());
  });

  it('filters on the whole line, also the folded part', () => {
    setup([`[OUT] ${'x'.repeat(4000)} needle`, '[OUT] short']);
    fireEvent.input(filterBox(), { target: { value: 'NEEDLE' } });
    expect(count()).toBe('1 of 2 lines');
  });
});
