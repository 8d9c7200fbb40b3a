import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { api } from '../bridge';
import { copyText } from '../clipboard';
import { useBusyAction } from '../busyAction';
import { errorText } from '../errorText';
import { parseStringArray } from '../jsonStringArray';
import { shallowMemo } from '../shallowMemo';
import { useRowWindow } from '../useRowWindow';

export const COPIED_MS = 1500;

const row8: JSX.CSSProperties = { display: 'flex', gap: '8px' };
const noShrink: JSX.CSSProperties = { flexShrink: 0 };
const sectionTitle: JSX.CSSProperties = { fontWeight: 600, fontSize: '13px', color: 'var(--text-dim)' };

/** Keys longer than this are named by their start and end. */
const NAMED_WHOLE_UP_TO = 16;

/** A key as a button's name says it: short keys whole, long ones by their start and end. */
export function shortKey(key: string): string {
  if (key.length <= NAMED_WHOLE_UP_TO) return key;
  return `${key.slice(0, 10)}\u2026${key.slice(-4)}`;
}

function KeysPageView() {
  const [path, setPath] = useState('/etc/tarno/keys.txt');
  const [keys, setKeys] = useState<string[]>([]);
  // The file the shown list was read from: Revoke acts on it, whatever the
  // field says by now; null while no list is shown.
  const [loadedFrom, setLoadedFrom] = useState<string | null>(null);
  const [newKey, setNewKey] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  // Handlers read the current field values through refs, so an action that
  // finishes later still uses the path as it stands when its reload starts.
  const pathRef = useRef(path);
  pathRef.current = path;
  const { running, run } = useBusyAction<'generate' | 'add' | 'revoke'>(setError);
  const busy = running !== null;
  const pathId = useId();
  const newKeyTitleId = useId();
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  // Replies are numbered as they arrive; a long one is read in slices, so a
  // later reply may be read first, and then an earlier one must not win.
  const arrived = useRef(0);
  const applied = useRef(0);
  // A long list renders only the rows around the visible ones.
  const listRef = useRef<HTMLDivElement>(null);
  const { shown, reveal, rowsPerView } = useRowWindow(keys.length, listRef);
  const first = shown ? shown.start : 0;
  // A row's button to focus once the row is drawn, after a move by keyboard.
  const focusWanted = useRef<{ index: number; column: number } | null>(null);
  const rows = shown ? keys.slice(shown.start, shown.end) : keys;
  const spacing = shown ? { paddingTop: `${shown.padTop}px`, paddingBottom: `${shown.padBottom}px` } : undefined;

  const focusRowButton = () => {
    const wanted = focusWanted.current;
    const row = wanted && listRef.current?.querySelector<HTMLElement>(`.key-row[data-index="${wanted.index}"]`);
    if (!wanted || !row) return;
    focusWanted.current = null;
    const buttons = Array.from(row.querySelectorAll<HTMLButtonElement>('button')).filter((b) => !b.disabled);
    // Moved by the list itself when long; a short list scrolls the row into view.
    buttons[Math.min(wanted.column, buttons.length - 1)]?.focus({ preventScroll: shown !== null });
  };
  useLayoutEffect(focusRowButton);

  // From a row's button the keys move through the rows, in the same column:
  // the arrows by one, Page Up and Down by a view, Home and End to the ends.
  const onListKey = (e: KeyboardEvent) => {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const button = (e.target as HTMLElement).closest('button');
    const row = button?.closest<HTMLElement>('.key-row');
    if (!button || !row) return;
    const index = Number(row.dataset.index);
    const page = rowsPerView();
    const moves: Record<string, number> = {
      ArrowDown: index + 1,
      ArrowUp: index - 1,
      PageDown: index + page,
      PageUp: index - page,
      Home: 0,
      End: keys.length - 1,
    };
    const next = moves[e.key];
    if (next === undefined) return;
    e.preventDefault();
    const target = Math.min(Math.max(next, 0), keys.length - 1);
    focusWanted.current = { index: target, column: Array.from(row.querySelectorAll('button')).indexOf(button) };
    reveal(target);
    focusRowButton();
  };

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  // Load does not take part in busy: several loads may run, the last reply
  // to arrive wins. A failed one leaves no list behind whose buttons would
  // act on a file that was not read.
  async function load(file: string = pathRef.current): Promise<void> {
    setError(null);
    let order = 0;
    try {
      const text = await api.listKeysText(file);
      order = ++arrived.current;
      const list = (await parseStringArray(text)) as string[];
      if (order > applied.current) {
        applied.current = order;
        setKeys(list);
        setLoadedFrom(file);
      }
    } catch (e) {
      if (order === 0) order = ++arrived.current;
      if (order > applied.current) {
        applied.current = order;
        setKeys([]);
        setLoadedFrom(null);
      }
      setError(errorText(e));
    }
  }

  const generate = () =>
    run('generate', async () => {
      setNewKey(await api.generateKey());
    });

  const addToFile = () => {
    const key = newKey.trim();
    if (key === '') return;
    void run('add', async () => {
      await api.addKey(pathRef.current, key);
      setNewKey('');
      await load();
    });
  };

  const revoke = (key: string) => {
    const file = loadedFrom;
    if (file === null) return;
    void run('revoke', async () => {
      await api.removeKey(file, key);
      await load(file);
    });
  };

  // Each copy has its own timer; any of them clears the marker when it fires.
  const copy = (text: string) => {
    copyText(text);
    setCopied(text);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setCopied(null);
    }, COPIED_MS);
    timers.current.add(timer);
  };

  // A row's buttons carry its key in their names, so that a list read aloud
  // is not "Copy, Revoke, Copy, Revoke".
  const copyButton = (text: string, named = false) => {
    const label = copied === text ? 'Copied!' : 'Copy';
    return (
      <button
        class="btn btn-ghost btn-sm"
        aria-label={named ? `${label} key ${shortKey(text)}` : undefined}
        onClick={() => copy(text)}
      >
        {label}
      </button>
    );
  };

  return (
    <div class="page">
      <div>
        <h1 class="page-title">Key Management</h1>
        <p class="page-subtitle">Generate and manage auth keys for your VPN server</p>
      </div>
      <div class="card">
        <div class="form-group">
          <label for={pathId}>Keys File</label>
          <div style={row8}>
            <input id={pathId} type="text" class="mono" value={path} onInput={(e) => setPath(e.currentTarget.value)} />
            <button class="btn btn-ghost" style={noShrink} onClick={() => void load()}>
              Load
            </button>
          </div>
        </div>
      </div>
      <div class="card">
        <div id={newKeyTitleId} style={{ ...sectionTitle, marginBottom: '12px' }}>
          Generate New Key
        </div>
        <div style={{ ...row8, marginBottom: '12px' }}>
          <input
            type="text"
            class="mono"
            aria-labelledby={newKeyTitleId}
            placeholder="Click Generate to create a key"
            value={newKey}
            onInput={(e) => setNewKey(e.currentTarget.value)}
          />
          {/* Keeps its name while busy; the ellipsis is for the eye. */}
          <button
            class="btn btn-ghost"
            style={noShrink}
            disabled={busy}
            aria-label={busy ? 'Generate' : undefined}
            aria-busy={busy}
            onClick={() => void generate()}
          >
            {busy ? '\u2026' : 'Generate'}
          </button>
        </div>
        <div style={row8}>
          <button class="btn btn-primary btn-sm" disabled={busy || newKey.trim() === ''} onClick={addToFile}>
            Add to File
          </button>
          {newKey !== '' && copyButton(newKey)}
        </div>
      </div>
      {error !== null && (
        <div class="error-msg" role="alert">
          {error}
        </div>
      )}
      <div class="card">
        <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', marginBottom: '14px' }}>
          <span style={sectionTitle}>{`Active Keys (${keys.length})`}</span>
          <button class="btn btn-ghost btn-sm" onClick={() => void load()}>
            Refresh
          </button>
        </div>
        {loadedFrom !== null && loadedFrom !== path && <div class="keys-source mono">{`Showing ${loadedFrom}`}</div>}
        {keys.length === 0 ? (
          <div key="empty" style={{ color: 'var(--text-faint)', fontSize: '13px', textAlign: 'center', padding: '24px 0' }}>
            No keys loaded. Enter a path above and click Load.
          </div>
        ) : (
          <div class="keys-list" key="list" ref={listRef} style={spacing} onKeyDown={onListKey}>
            {rows.map((key, j) => (
              <div class="key-row" key={`${first + j}:${key}`} data-index={first + j}>
                <span class="key-value">{key}</span>
                <div style={{ display: 'flex', gap: '6px', flexShrink: 0 }}>
                  {copyButton(key, true)}
                  <button
                    class="btn btn-sm btn-revoke"
                    disabled={busy}
                    aria-label={`Revoke key ${shortKey(key)}`}
                    onClick={() => revoke(key)}
                  >
                    Revoke
                  </button>
                </div>
              </div>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

export const KeysPage = shallowMemo(KeysPageView);
