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
  shown: boolean;
}

type Matcher = (line: string) => boolean;
const everyLine: Matcher = () => true;

/**
 * Draws the lines into the output area by hand instead of through the virtual
 * DOM: per frame only the lines that fell off the top are removed, new lines
 * are appended, and the numbers of the kept rows are rewritten. Lines the
 * filter leaves out stay in the document, hidden, so a keystroke in the filter
 * only flips the rows whose outcome changed.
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

  constructor(private readonly host: HTMLElement) {
    this.end = document.createElement('div');
    host.appendChild(this.end);
    host.addEventListener('click', (e) => {
      const target = e.target as Element | null;
      if (!target || !target.classList.contains('log-more')) return;
      const row = target.parentElement && this.rowOf.get(target.parentElement);
      if (!row) return;
      // In place: the row keeps its position, the rest of the line follows its start.
      row.text.data = row.line;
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

  setFilter(matcher: Matcher): void {
    if (matcher === this.matcher) return;
    this.matcher = matcher;
    let shown = 0;
    for (const row of this.rows) {
      const match = matcher(row.line);
      if (match !== row.shown) {
        row.shown = match;
        row.el.hidden = !match;
      }
      if (match) shown++;
    }
    this.shownCount = shown;
  }

  sync(ring: LogRing): void {
    const count = ring.length;
    const first = ring.firstId;

    // Lines that have left the buffer; after a clear that is every row.
    const drop = Math.min(Math.max(first - this.firstId, 0), this.rows.length);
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

  // Runs after the first draw, after every change of the buffer and of the
  // filter, before paint.
  useLayoutEffect(() => {
    const host = outputRef.current;
    if (!host) return;
    if (!view.current) view.current = new LogView(host);
    view.current.setFilter(matcher);
    view.current.sync(logs);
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
      {error !== null && <div class="error-msg log-error">{error}</div>}
      {/* Children are managed by LogView. */}
      <div class="log-output" role="log" aria-label="VPN Logs" tabIndex={0} ref={outputRef} onScroll={onScroll} />
    </div>
  );
}
