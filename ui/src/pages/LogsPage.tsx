import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../bridge';
import { copyText } from '../clipboard';
import { errorText } from '../errorText';
import { ALL_KINDS, LOG_KINDS, lineMatcher, type KindSet, type LogKind } from '../logFilter';
import { foldedStart, isFolded, showAllLabel } from '../logFold';
import { logLineClass, padLineNumber } from '../logFormat';
import type { LogRing } from '../logRing';

/** Distance from the bottom, in px, below which the view follows new lines. */
export const STICK_THRESHOLD_PX = 40;
/** How long "Copied!" and "Saved!" stay on their buttons. */
export const DONE_MS = 1500;

interface Props {
  logs: LogRing;
  /** Changes whenever the buffer has changed since the last draw. */
  revision: number;
  onClear: () => void;
}

interface Row {
  el: HTMLDivElement;
  num: Text;
  text: Text;
  line: string;
  /** What the filter says; the element may still be catching up (see LogView). */
  shown: boolean;
}

/**
 * How much of a filter change is drawn per frame, in hundredths of a
 * millisecond as measured here: showing a row again costs the engine a new
 * box (showing 1,000 rows at once took 60 ms), hiding one about a third of
 * that. The rest of a keystroke (the page, the matching) takes about 8 ms.
 */
export const CATCH_UP_BUDGET = 400;
/**
 * The keystroke's own slice: enough for the rows of a full view, so that the
 * frame showing its outcome is not held up by rows out of view.
 */
export const FIRST_SLICE_BUDGET = 240;
const SHOW_COST = 6;
const HIDE_COST = 2;

type Matcher = (line: string) => boolean;
const everyLine: Matcher = () => true;

/**
 * Draws the lines into the output area by hand instead of through the virtual
 * DOM: per frame only the lines that fell off the top are removed, new lines
 * are appended, and the numbers of the kept rows are rewritten. Lines the
 * filter leaves out stay in the document, hidden, so a keystroke in the filter
 * only flips the rows whose outcome changed. The rows in view flip first,
 * the others a frame's budget at a time: the count, Copy and Save know the
 * outcome at once, and the rows out of view catch up in the next frames.
 */
class LogView {
  private rows: Row[] = [];
  private readonly rowOf = new WeakMap<Element, Row>();
  /** Id (see LogRing) of the line shown in rows[0]. */
  private firstId = 0;
  private empty: HTMLDivElement | null = null;
  private matcher: Matcher = everyLine;
  /** Rows the filter lets through. */
  shownCount = 0;
  readonly end: HTMLDivElement;
  /** Rows whose element does not show `shown` yet, in the order they catch up. */
  private catchUp: Row[] = [];
  private catchUpIndex = 0;
  /** Not following the end: the first row in view, which must stay where it is. */
  private anchor: Row | null = null;
  private frame = 0;
  /** The row the last draw held in place, and where. */
  private held: { row: Row; top: number } | null = null;

  constructor(
    private readonly host: HTMLElement,
    /** After each later slice of a filter change, while following the end. */
    private readonly afterCatchUp: () => void,
  ) {
    this.end = document.createElement('div');
    host.appendChild(this.end);
    host.addEventListener('click', (e) => {
      const target = e.target as Element | null;
      if (!target || !target.classList.contains('log-more')) return;
      const row = target.parentElement && this.rowOf.get(target.parentElement);
      if (!row) return;
      // In place: the row keeps its position, the rest of the line follows its start.
      row.text.data = row.line;
      // The button goes; the focus stays on its line rather than falling to the page.
      if (document.activeElement === target) {
        row.el.tabIndex = -1;
        row.el.focus({ preventScroll: true });
      }
      target.remove();
    });
  }

  get lineCount(): number {
    return this.rows.length;
  }

  /** The whole text of every line the filter lets through, oldest first. */
  shownLines(): string[] {
    const out: string[] = [];
    for (const row of this.rows) if (row.shown) out.push(row.line);
    return out;
  }

  /**
   * Applies a new filter: the outcome at once, the rows in view in this
   * frame, the rest in the next ones. `following`: the view rests at the end,
   * so the last rows are the ones in view.
   */
  setFilter(matcher: Matcher, following: boolean): void {
    if (matcher === this.matcher) return;
    this.matcher = matcher;
    // Following: from the end backwards. Otherwise the rows from the first
    // one in view on, which moves nothing above them, then those above,
    // nearest first, each slice keeping the first row in view where it was.
    const anchorAt = following ? this.rows.length : this.firstInView();
    this.anchor = following ? null : (this.rows[anchorAt] ?? null);
    let shown = 0;
    const below: Row[] = [];
    const above: Row[] = [];
    this.rows.forEach((row, i) => {
      row.shown = matcher(row.line);
      if (row.shown) shown++;
      if (row.el.hidden === row.shown) (i >= anchorAt ? below : above).push(row);
    });
    this.shownCount = shown;
    this.catchUp = below.concat(above.reverse());
    this.catchUpIndex = 0;
    this.cancelCatchUp();
    this.drawSlice(FIRST_SLICE_BUDGET, true);
  }

  dispose(): void {
    this.cancelCatchUp();
  }

  private cancelCatchUp(): void {
    if (this.frame !== 0) cancelAnimationFrame(this.frame);
    this.frame = 0;
  }

  /** The first displayed row from the anchor on: the one to keep in place. */
  private displayedAnchor(): Row | null {
    if (!this.anchor) return null;
    const from = this.rows.indexOf(this.anchor);
    if (from < 0) return null;
    for (let i = from; i < this.rows.length; i++) if (!this.rows[i]!.el.hidden) return this.rows[i]!;
    return null;
  }

  /** The first displayed row in view that stays after the first `drop` rows leave. */
  private keptInView(drop: number): Row | null {
    for (let i = Math.max(this.firstInView(), drop); i < this.rows.length; i++)
      if (!this.rows[i]!.el.hidden) return this.rows[i]!;
    return null;
  }

  /** Index of the first displayed row reaching into the view (0 when none). */
  private firstInView(): number {
    const top = this.host.getBoundingClientRect().top;
    let lo = 0;
    let hi = this.rows.length - 1;
    let found = 0;
    // Displayed rows lie in order; hidden ones have no box and are skipped.
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      let probe = mid;
      while (probe <= hi && this.rows[probe]!.el.hidden) probe++;
      if (probe > hi) {
        hi = mid - 1;
        continue;
      }
      if (this.rows[probe]!.el.getBoundingClientRect().bottom > top) {
        found = probe;
        hi = mid - 1;
      } else {
        lo = probe + 1;
      }
    }
    return found;
  }

  /**
   * Draws the next `budget`'s worth of rows and schedules the rest. After the
   * keystroke's slice the rest waits a frame more: the frame that shows the
   * keystroke paints only that.
   */
  private drawSlice(budget: number, first = false): void {
    this.frame = 0;
    const anchor = this.displayedAnchor();
    const before = anchor ? anchor.el.getBoundingClientRect().top : 0;
    let spent = 0;
    while (this.catchUpIndex < this.catchUp.length && spent < budget) {
      const row = this.catchUp[this.catchUpIndex++]!;
      if (!row.el.isConnected || row.el.hidden !== row.shown) continue;
      row.el.hidden = !row.shown;
      spent += row.shown ? SHOW_COST : HIDE_COST;
    }
    if (anchor) {
      const moved = anchor.el.getBoundingClientRect().top - before;
      if (moved !== 0) this.host.scrollTop += moved;
      this.held = { row: anchor, top: before };
    }
    if (this.catchUpIndex < this.catchUp.length) {
      const next = () => {
        this.drawSlice(CATCH_UP_BUDGET);
        this.afterCatchUp();
      };
      this.frame = requestAnimationFrame(first ? () => (this.frame = requestAnimationFrame(next)) : next);
    } else {
      this.catchUp = [];
      this.anchor = null;
    }
  }

  /**
   * Brings the rows in line with the buffer. `hold`: the view is not
   * following the end, so the first line in view stays where it is on screen
   * while the lines above it leave the buffer.
   */
  sync(ring: LogRing, hold: boolean): void {
    const count = ring.length;
    const first = ring.firstId;

    // Lines that have left the buffer; after a clear that is every row.
    const drop = Math.min(Math.max(first - this.firstId, 0), this.rows.length);
    const anchor = hold && drop > 0 && drop < this.rows.length ? this.keptInView(drop) : null;
    let before = anchor ? anchor.el.getBoundingClientRect().top : 0;
    // The engine keeps whole pixels of scroll position: the place the row was
    // held at last time, not where rounding left it, so that no drift adds up.
    if (anchor && this.held?.row === anchor && Math.abs(this.held.top - before) < 1) before = this.held.top;
    for (let i = 0; i < drop; i++) {
      const row = this.rows[i]!;
      row.el.remove();
      if (row.shown) this.shownCount--;
    }
    if (drop === this.rows.length) {
      this.rows = [];
      this.firstId = first;
    } else if (drop > 0) {
      this.rows = this.rows.slice(drop);
      this.firstId += drop;
    }
    if (drop > 0) {
      this.rows.forEach((row, i) => {
        const text = padLineNumber(i + 1);
        if (row.num.data !== text) row.num.data = text;
      });
    }
    if (anchor) {
      const moved = anchor.el.getBoundingClientRect().top - before;
      if (moved !== 0) this.host.scrollTop += moved;
      this.held = { row: anchor, top: before };
    }

    if (count === 0) {
      if (!this.empty) {
        this.empty = document.createElement('div');
        this.empty.className = 'log-empty';
        this.empty.textContent = 'Waiting for VPN log output\u2026';
        this.host.insertBefore(this.empty, this.end);
      }
      return;
    }
    if (this.empty) {
      this.empty.remove();
      this.empty = null;
    }

    const shown = this.rows.length;
    if (shown < count) {
      const fragment = document.createDocumentFragment();
      for (let i = shown; i < count; i++) {
        const row = makeRow(ring.at(i), i + 1, this.matcher);
        this.rows.push(row);
        this.rowOf.set(row.el, row);
        if (row.shown) this.shownCount++;
        fragment.appendChild(row.el);
      }
      this.host.insertBefore(fragment, this.end);
    }
  }
}

function makeRow(line: string, position: number, matcher: Matcher): Row {
  const el = document.createElement('div');
  const colour = logLineClass(line);
  el.className = colour ? `log-line ${colour}` : 'log-line';
  const numSpan = document.createElement('span');
  numSpan.className = 'log-num';
  // A position, rewritten for every row as the buffer moves on: not read out.
  numSpan.setAttribute('aria-hidden', 'true');
  const num = document.createTextNode(padLineNumber(position));
  numSpan.appendChild(num);
  el.appendChild(numSpan);
  const folded = isFolded(line);
  const text = document.createTextNode(folded ? foldedStart(line) : line);
  el.appendChild(text);
  if (folded) {
    const more = document.createElement('button');
    more.type = 'button';
    more.className = 'log-more';
    more.textContent = showAllLabel(line);
    el.appendChild(more);
  }
  const shown = matcher(line);
  if (!shown) el.hidden = true;
  return { el, num, text, line, shown };
}

/** A label that reads `done` for a while after `flash` is called. */
function useFlash(): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const flash = () => {
    if (timer.current) clearTimeout(timer.current);
    setOn(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setOn(false);
    }, DONE_MS);
  };
  return [on, flash];
}

export function LogsPage({ logs, revision, onClear }: Props) {
  const outputRef = useRef<HTMLDivElement>(null);
  const countRef = useRef<HTMLSpanElement>(null);
  const view = useRef<LogView | null>(null);
  const stick = useRef(true);
  // Paused: not following, whatever the distance from the end, until the
  // view has been away from the end and comes back to it, or Pause is pressed again.
  const [paused, setPaused] = useState(false);
  const pausedRef = useRef(false);
  const awayWhilePaused = useRef(false);
  const [filterText, setFilterText] = useState('');
  const [kinds, setKinds] = useState<KindSet>(ALL_KINDS);
  const matcher = useMemo(() => lineMatcher({ text: filterText, kinds }), [filterText, kinds]);
  const [copied, flashCopied] = useFlash();
  const [saved, flashSaved] = useFlash();
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const distanceFromEnd = (el: HTMLElement) => el.scrollHeight - el.scrollTop - el.clientHeight;

  const follow = () => {
    pausedRef.current = false;
    awayWhilePaused.current = false;
    stick.current = true;
    setPaused(false);
  };

  const onScroll = () => {
    const el = outputRef.current;
    if (!el) return;
    const near = distanceFromEnd(el) < STICK_THRESHOLD_PX;
    if (pausedRef.current) {
      if (!near) awayWhilePaused.current = true;
      else if (awayWhilePaused.current) follow();
      return;
    }
    stick.current = near;
  };

  const showEnd = () => {
    const v = view.current;
    // Default alignment: the marker comes to the top of the view, which the
    // scroll limit turns into resting at the very end, bottom padding included.
    if (v && stick.current) v.end.scrollIntoView({ behavior: 'auto' });
  };

  const showCount = () => {
    const v = view.current;
    if (v && countRef.current) countRef.current.textContent = `${v.shownCount} of ${v.lineCount} lines`;
  };

  useEffect(() => () => view.current?.dispose(), []);

  // Runs after the first draw, after every change of the buffer and of the
  // filter, before paint.
  useLayoutEffect(() => {
    const host = outputRef.current;
    if (!host) return;
    if (!view.current) view.current = new LogView(host, () => showEnd());
    view.current.setFilter(matcher, stick.current);
    view.current.sync(logs, !stick.current);
    showCount();
    if (pausedRef.current && distanceFromEnd(host) >= STICK_THRESHOLD_PX) awayWhilePaused.current = true;
    showEnd();
  }, [logs, revision, matcher]);

  // The emptied log is at its end, and clearing from the very top fires no
  // scroll event: follow the next lines.
  const clear = () => {
    follow();
    onClear();
  };

  const togglePause = () => {
    if (pausedRef.current) {
      follow();
      showEnd();
      return;
    }
    const el = outputRef.current;
    pausedRef.current = true;
    awayWhilePaused.current = !!el && distanceFromEnd(el) >= STICK_THRESHOLD_PX;
    stick.current = false;
    setPaused(true);
  };

  const toggleKind = (kind: LogKind) => setKinds((k) => ({ ...k, [kind]: !k[kind] }));

  const shownText = () => {
    const lines = view.current ? view.current.shownLines() : [];
    return lines.length === 0 ? '' : `${lines.join('\n')}\n`;
  };

  const copy = () => {
    copyText(shownText());
    flashCopied();
  };

  const save = async () => {
    if (saving) return;
    setSaving(true);
    setError(null);
    try {
      const path = await api.saveLog(shownText());
      if (path !== null) flashSaved();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div class="log-page">
      <div class="log-header">
        <div>
          <h1 class="page-title">VPN Logs</h1>
          <p class="page-subtitle">{`${logs.length} lines captured`}</p>
        </div>
        <button class="btn btn-ghost btn-sm" onClick={clear}>
          Clear
        </button>
      </div>
      <div class="log-tools">
        <input
          type="text"
          class="log-filter"
          aria-label="Filter lines"
          placeholder="Filter lines"
          value={filterText}
          onInput={(e) => setFilterText(e.currentTarget.value)}
        />
        {LOG_KINDS.map(({ kind, label }) => (
          <button
            key={kind}
            class={kinds[kind] ? 'btn btn-ghost btn-sm log-toggle on' : 'btn btn-ghost btn-sm log-toggle'}
            aria-pressed={kinds[kind]}
            onClick={() => toggleKind(kind)}
          >
            {label}
          </button>
        ))}
        <span class="log-count" ref={countRef} />
        <button class="btn btn-ghost btn-sm" onClick={copy}>
          {copied ? 'Copied!' : 'Copy'}
        </button>
        <button class="btn btn-ghost btn-sm" disabled={saving} onClick={() => void save()}>
          {saved ? 'Saved!' : 'Save\u2026'}
        </button>
        <button
          class={paused ? 'btn btn-ghost btn-sm log-toggle on' : 'btn btn-ghost btn-sm log-toggle'}
          aria-pressed={paused}
          onClick={togglePause}
        >
          Pause
        </button>
      </div>
      {error !== null && (
        <div class="error-msg log-error" role="alert">
          {error}
        </div>
      )}
      {/* Children are managed by LogView. Only new lines are announced: lines
          leaving the top and the rows' positions are not news. */}
      <div
        class="log-output"
        role="log"
        aria-label="VPN Logs"
        aria-relevant="additions"
        tabIndex={0}
        ref={outputRef}
        onScroll={onScroll}
      />
    </div>
  );
}
