import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { STOPPED_STATUS, api, events, type Unlisten, type VpnStatus } from './bridge';
import { keepFocusIn } from './keepFocus';
import { LogDrawPacer } from './logDrawPacer';
import { badgeText } from './logFormat';
import { LogRing } from './logRing';
import { NAV_ITEMS, type PageId } from './navigation';
import { ConnectPage } from './pages/ConnectPage';
import { FeaturesPage } from './pages/FeaturesPage';
import { KeysPage } from './pages/KeysPage';
import { LogsPage } from './pages/LogsPage';
import { SettingsPage } from './pages/SettingsPage';
import { StatusPage } from './pages/StatusPage';

export const POLL_INTERVAL_MS = 2000;

// The status dot's text alternative.
const STATUS_DOT_CONNECTED = 'VPN connected';
const STATUS_DOT_DISCONNECTED = 'VPN disconnected';

function sameStatus(a: VpnStatus, b: VpnStatus): boolean {
  return (
    a.running === b.running &&
    a.mode === b.mode &&
    a.uptime_secs === b.uptime_secs &&
    a.unreachable_core === b.unreachable_core &&
    a.early_end === b.early_end
  );
}

// Subscribes at once; the returned teardown unsubscribes as soon as the
// subscription exists, even if it completes only after teardown was asked for.
function subscribe(start: () => Promise<Unlisten>): () => void {
  const pending = start();
  pending.catch(() => undefined); // a failed subscription is neither reported nor retried
  return () => {
    pending.then((unlisten) => unlisten()).catch(() => undefined);
  };
}

export function App() {
  const [active, setActive] = useState<PageId>('status');
  const [status, setStatusState] = useState<VpnStatus>(STOPPED_STATUS);
  // The log lines live outside component state: a burst of lines only touches
  // the ring, and the view is redrawn at most once per animation frame
  // (fewer while lines stream in, see LogDrawPacer).
  const [ring] = useState(() => new LogRing());
  const [logRevision, setLogRevision] = useState(0);
  const content = useRef<HTMLElement>(null);

  // Equal records keep the old object so pages that only read the status skip re-rendering.
  const applyStatus = useCallback((next: VpnStatus) => {
    setStatusState((prev) => (sameStatus(prev, next) ? prev : next));
  }, []);

  // Layout effects run as soon as the view is built, not after the first
  // paint: the first poll and both subscriptions start at once, so early
  // log lines are not missed.
  useLayoutEffect(() => {
    let alive = true;
    const poll = () => {
      api.getStatus().then(
        (s) => {
          if (alive) applyStatus(s);
        },
        () => undefined, // keep the last status; the next tick asks again
      );
    };
    poll();
    const timer = setInterval(poll, POLL_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [applyStatus]);

  useLayoutEffect(() => {
    let alive = true;
    const pacer = new LogDrawPacer(() => setLogRevision((r) => r + 1));
    const stopStatus = subscribe(() => events.onStatus((s) => alive && applyStatus(s)));
    const stopLogs = subscribe(() =>
      events.onLog((line) => {
        if (!alive) return;
        ring.push(line);
        pacer.request();
      }),
    );
    return () => {
      alive = false;
      pacer.cancel();
      stopStatus();
      stopLogs();
    };
  }, [applyStatus, ring]);

  const onClear = useCallback(() => {
    ring.clear();
    setLogRevision((r) => r + 1);
  }, [ring]);

  const onTabChange = useCallback((id: PageId) => setActive(id), []);

  // All pages share the content area's scroll position: each page is shown
  // from its top, not where the previous one was scrolled to.
  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [active]);

  const badge = badgeText(ring.length);

  let page;
  switch (active) {
    case 'status':
      page = <StatusPage status={status} />;
      break;
    case 'connect':
      page = <ConnectPage status={status} onTabChange={onTabChange} />;
      break;
    case 'keys':
      page = <KeysPage />;
      break;
    case 'logs':
      page = <LogsPage logs={ring} revision={logRevision} onClear={onClear} />;
      break;
    case 'features':
      page = <FeaturesPage />;
      break;
    case 'settings':
      page = <SettingsPage />;
      break;
  }

  return (
    <div class="app-layout">
      <aside class="sidebar">
        <div class="logo">
          <span class="logo-icon" aria-hidden="true">
            {'\u25C8'}
          </span>
          <span class="logo-text">tarno</span>
          <span
            class={status.running ? 'status-dot active' : 'status-dot'}
            role="img"
            aria-label={status.running ? STATUS_DOT_CONNECTED : STATUS_DOT_DISCONNECTED}
          />
        </div>
        <nav>
          {NAV_ITEMS.map((item) => (
            <button
              key={item.id}
              class={item.id === active ? 'nav-btn active' : 'nav-btn'}
              aria-current={item.id === active ? 'page' : undefined}
              onClick={() => setActive(item.id)}
            >
              <span class="nav-icon" aria-hidden="true">
                {item.icon}
              </span>
              {item.label}
              {item.id === 'logs' && badge !== null && <span class="log-badge">{badge}</span>}
            </button>
          ))}
        </nav>
        <div class="sidebar-footer">
          <span class="version">{`${__SHOWN_NAME__} v${__APP_VERSION__}`}</span>
          <span class="security-badge">ML-KEM-768 + X25519</span>
        </div>
      </aside>
      {/* Focusable so that pages without controls can still be scrolled by keyboard. */}
      <main class="content" ref={content} tabIndex={0} onFocusOut={keepFocusIn}>
        {page}
      </main>
    </div>
  );
}
