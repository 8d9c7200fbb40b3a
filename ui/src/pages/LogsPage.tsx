import { useLayoutEffect, useRef } from 'preact/hooks';
import { logLineClass, padLineNumber } from '../logFormat';
import type { LogRing } from '../logRing';

/** Distance from the bottom, in px, below which the view follows new lines. */
export const STICK_THRESHOLD_PX = 40;

interface Props {
  logs: LogRing;
  /** Changes whenever the buffer has changed since the last draw. */
  revision: number;
  onClear: () => void;
}

interface Row {
  el: HTMLDivElement;
  num: Text;
}

/**
 * Draws the lines into the output area by hand instead of through the virtual
 * DOM: per frame only the lines that fell off the top are removed, new lines
 * are appended, and the numbers of the kept rows are rewritten.
 */
class LogView {
  private rows: Row[] = [];
  /** Id (see LogRing) of the line shown in rows[0]. */
  private firstId = 0;
  private empty: HTMLDivElement | null = null;
  readonly end: HTMLDivElement;

  constructor(private readonly host: HTMLElement) {
    this.end = document.createElement('div');
    host.appendChild(this.end);
  }

  sync(ring: LogRing): void {
    const count = ring.length;
    const first = ring.firstId;

    // Lines that have left the buffer; after a clear that is every row.
    const drop = Math.min(Math.max(first - this.firstId, 0), this.rows.length);
    if (drop === this.rows.length) {
      for (const row of this.rows) row.el.remove();
      this.rows = [];
      this.firstId = first;
    } else if (drop > 0) {
      for (let i = 0; i < drop; i++) this.rows[i]!.el.remove();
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
        const row = makeRow(ring.at(i), i + 1);
        this.rows.push(row);
        fragment.appendChild(row.el);
      }
      this.host.insertBefore(fragment, this.end);
    }
  }
}

function makeRow(line: string, position: number): Row {
  const el = document.createElement('div');
  const colour = logLineClass(line);
  el.className = colour ? `log-line ${colour}` : 'log-line';
  const numSpan = document.createElement('span');
  numSpan.className = 'log-num';
  const num = document.createTextNode(padLineNumber(position));
  numSpan.appendChild(num);
  el.appendChild(numSpan);
  el.appendChild(document.createTextNode(line));
  return { el, num };
}

export function LogsPage({ logs, revision, onClear }: Props) {
  const outputRef = useRef<HTMLDivElement>(null);
  const view = useRef<LogView | null>(null);
  const stick = useRef(true);

  const onScroll = () => {
    const el = outputRef.current;
    if (!el) return;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_THRESHOLD_PX;
  };

  // Runs after the first draw and after every change of the buffer, before paint.
  useLayoutEffect(() => {
    const host = outputRef.current;
    if (!host) return;
    if (!view.current) view.current = new LogView(host);
    view.current.sync(logs);
    // Default alignment: the marker comes to the top of the view, which the
    // scroll limit turns into resting at the very end, bottom padding included.
    if (stick.current) view.current.end.scrollIntoView({ behavior: 'auto' });
  }, [logs, revision]);

  // The emptied log is at its end, and clearing from the very top fires no
  // scroll event: follow the next lines.
  const clear = () => {
    stick.current = true;
    onClear();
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
      {/* Children are managed by LogView. */}
      <div class="log-output" role="log" aria-label="VPN Logs" tabIndex={0} ref={outputRef} onScroll={onScroll} />
    </div>
  );
}
