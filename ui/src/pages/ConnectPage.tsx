import { useEffect, useId, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { api, type VpnStatus } from '../bridge';
import { useBusyAction } from '../busyAction';
import { CoreAccessNotice } from '../CoreAccessNotice';
import type { PageId } from '../navigation';
import { reconnectingText, useReconnectWait } from '../reconnectCountdown';
import { shallowMemo } from '../shallowMemo';
import { ToggleRow } from '../ToggleRow';

type ModeTab = 'client' | 'server';
type Action = 'start' | 'stop';

// The busy label names the action in flight, whichever view shows it: the
// status event that flips the view arrives before the call's reply.
const BUSY_LABEL: Record<Action, string> = { start: 'Starting\u2026', stop: 'Disconnecting\u2026' };

interface Props {
  status: VpnStatus;
  onTabChange: (id: PageId) => void;
}

interface TextRowProps {
  label: string;
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  mono?: boolean;
}

function TextRow({ label, value, onChange, placeholder, mono }: TextRowProps) {
  const id = useId();
  return (
    <div class="form-group">
      <label for={id}>{label}</label>
      <input
        id={id}
        type="text"
        class={mono ? 'mono' : undefined}
        placeholder={placeholder}
        value={value}
        onInput={(e) => onChange(e.currentTarget.value)}
      />
    </div>
  );
}

const keyRow: JSX.CSSProperties = { display: 'flex', gap: '8px' };
const noShrink: JSX.CSSProperties = { flexShrink: 0 };

interface AuthKeyRowProps {
  value: string;
  onChange: (value: string) => void;
  shown: boolean;
  onShownChange: (shown: boolean) => void;
}

/**
 * The auth key as a password field: someone looking at the screen, or at a
 * screenshot, learns nothing of it until the user asks to see it.
 */
function AuthKeyRow({ value, onChange, shown, onShownChange }: AuthKeyRowProps) {
  const id = useId();
  return (
    <div class="form-group">
      <label for={id}>Auth Key</label>
      <div style={keyRow}>
        <input
          id={id}
          type={shown ? 'text' : 'password'}
          class="mono"
          placeholder="tarno-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
          autocomplete="off"
          spellcheck={false}
          value={value}
          onInput={(e) => onChange(e.currentTarget.value)}
        />
        <button
          type="button"
          class="btn btn-ghost"
          style={noShrink}
          aria-controls={id}
          aria-label={shown ? 'Hide the auth key' : 'Show the auth key'}
          onClick={() => onShownChange(!shown)}
        >
          {shown ? 'Hide' : 'Show'}
        </button>
      </div>
    </div>
  );
}

const MODE_TABS: readonly { tab: ModeTab; label: string }[] = [
  { tab: 'client', label: 'Client Mode' },
  { tab: 'server', label: 'Server Mode' },
];

/**
 * The two modes as a radio group: Tab reaches the chosen one, the arrow keys
 * choose the other and take the focus with them.
 */
function ModeTabs({ tab, onChoose }: { tab: ModeTab; onChoose: (tab: ModeTab) => void }) {
  const onKeyDown = (e: KeyboardEvent) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    if (step === undefined) return;
    e.preventDefault();
    const at = MODE_TABS.findIndex((m) => m.tab === tab);
    const next = (at + step + MODE_TABS.length) % MODE_TABS.length;
    onChoose(MODE_TABS[next]!.tab);
    const buttons = (e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('.mode-tab');
    buttons[next]?.focus();
  };
  return (
    <div class="mode-tabs" role="radiogroup" aria-label="Mode" onKeyDown={onKeyDown}>
      {MODE_TABS.map((m) => (
        <button
          key={m.tab}
          class={tab === m.tab ? 'mode-tab active' : 'mode-tab'}
          role="radio"
          aria-checked={tab === m.tab}
          tabIndex={tab === m.tab ? 0 : -1}
          onClick={() => onChoose(m.tab)}
        >
          {m.label}
        </button>
      ))}
    </div>
  );
}

/** A kept auth key is looked up once the server field has stood still this long. */
export const KEY_LOOKUP_DELAY_MS = 600;

const formColumn: JSX.CSSProperties = { display: 'flex', flexDirection: 'column', gap: '16px' };

type Field = 'tab' | 'server' | 'authKey' | 'fullTunnel' | 'listen' | 'tunIp' | 'keysFile' | 'nat';

function ConnectPageView({ status, onTabChange }: Props) {
  const [tab, setTab] = useState<ModeTab>('client');
  const [server, setServer] = useState('');
  const [authKey, setAuthKey] = useState('');
  const [authKeyShown, setAuthKeyShown] = useState(false);
  const [fullTunnel, setFullTunnel] = useState(false);
  const [listenAddr, setListenAddr] = useState('0.0.0.0:51820');
  const [tunIp, setTunIp] = useState('10.0.0.1');
  const [keysFile, setKeysFile] = useState('/etc/tarno/keys.txt');
  const [nat, setNat] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { running: inFlight, run } = useBusyAction<Action>(setError);
  const { seconds: reconnectIn, failure } = useReconnectWait();
  // What the user has changed, and the server field as it stands now: late
  // replies read them, which a render may not have caught up with yet.
  const touched = useRef(new Set<Field>());
  const serverNow = useRef(server);
  // The server the key in the field was filled for; null when the user typed
  // it (or it is empty). A filled key never goes to another server.
  const keyFilledFor = useRef<string | null>(null);
  const keyTyped = useRef(false);
  const alive = useRef(true);
  const lookupTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const edit =
    <T,>(field: Field, set: (value: T) => void) =>
    (value: T) => {
      touched.current.add(field);
      set(value);
    };
  const chooseTab = edit('tab', setTab);

  // Fills the key kept for `forServer`, unless the user typed a key or moved
  // to another server before the reply (a keyring may wait for an unlock).
  const fillKeyFor = (forServer: string) => {
    if (forServer.trim() === '' || keyTyped.current) return;
    api.getAuthKey(forServer).then(
      (key) => {
        if (!alive.current || key === null || keyTyped.current || serverNow.current !== forServer) return;
        keyFilledFor.current = forServer;
        // A kept key is shown only when asked for after it arrived.
        setAuthKeyShown(false);
        setAuthKey(key);
      },
      () => undefined,
    );
  };

  const editServer = (value: string) => {
    touched.current.add('server');
    serverNow.current = value;
    setServer(value);
    if (keyFilledFor.current !== null && keyFilledFor.current !== value) {
      keyFilledFor.current = null;
      setAuthKey('');
    }
    if (lookupTimer.current !== null) clearTimeout(lookupTimer.current);
    lookupTimer.current = setTimeout(() => {
      lookupTimer.current = null;
      if (keyFilledFor.current !== value) fillKeyFor(value);
    }, KEY_LOOKUP_DELAY_MS);
  };

  const editAuthKey = (value: string) => {
    touched.current.add('authKey');
    keyTyped.current = value !== '';
    keyFilledFor.current = null;
    setAuthKey(value);
  };

  // Opens with the remembered connection, and with the kept auth key of its
  // server. The reply may come late: it fills only what the user has not
  // changed meanwhile, and the mode only while nothing was typed at all.
  useEffect(() => {
    alive.current = true;
    const untouched = (field: Field) => alive.current && !touched.current.has(field);
    const fill = <T,>(field: Field, set: (value: T) => void, value: T) => {
      if (untouched(field)) set(value);
    };
    api.getConnection().then(
      (c) => {
        if (!alive.current || c === null) return;
        if (touched.current.size === 0) setTab(c.mode);
        if (untouched('server')) {
          serverNow.current = c.server;
          setServer(c.server);
          fillKeyFor(c.server);
        }
        fill('fullTunnel', setFullTunnel, c.fullTunnel);
        fill('listen', setListenAddr, c.listen);
        fill('tunIp', setTunIp, c.tunIp);
        fill('keysFile', setKeysFile, c.keysFile);
        fill('nat', setNat, c.nat);
      },
      () => undefined,
    );
    return () => {
      alive.current = false;
      if (lookupTimer.current !== null) clearTimeout(lookupTimer.current);
    };
  }, []);
  const busy = inFlight !== null;
  const busyLabel = inFlight === null ? null : BUSY_LABEL[inFlight];

  const canConnect = !busy && (tab === 'server' || (server.trim() !== '' && authKey.trim() !== ''));

  const connect = () => {
    if (!canConnect) return;
    // Fields go out exactly as typed; only the enabling rule looks at trimmed text.
    const call =
      tab === 'client'
        ? () => api.startClient({ server, authKey, fullTunnel })
        : () => api.startServer({ listen: listenAddr, tunIp, keysFile, nat });
    void run('start', async () => {
      await call();
      // Switches to Status even if the user has left this page in the meantime.
      onTabChange('status');
    });
  };

  // Enter in a text field connects, as in any form.
  const onFormKey = (e: KeyboardEvent) => {
    if (e.key !== 'Enter' || e.isComposing || !(e.target instanceof HTMLInputElement) || e.target.type === 'checkbox') return;
    e.preventDefault();
    connect();
  };

  const disconnect = () =>
    void run('stop', async () => {
      await api.stopVpn();
    });

  // The two views are keyed apart so neither inherits elements of the other.
  if (status.running) {
    return (
      <div class="page" key="running">
        <div>
          <h1 class="page-title">VPN Connection</h1>
          <p class="page-subtitle">Tunnel is active</p>
        </div>
        <div class="card">
          <div class="running-info">
            <div class="running-dot" />
            <span>
              {'Connected as '}
              <strong style={{ color: 'var(--cyan)' }}>{status.mode}</strong>
              {'. Disconnect to change settings.'}
            </span>
          </div>
          {error !== null && (
            <div class="error-msg" role="alert" style={{ marginBottom: '12px' }}>
              {error}
            </div>
          )}
          <button class="btn btn-danger" disabled={busy} onClick={disconnect}>
            {busyLabel ?? 'Disconnect'}
          </button>
        </div>
      </div>
    );
  }

  return (
    <div class="page" key="idle">
      <div>
        <h1 class="page-title">VPN Connection</h1>
        <p class="page-subtitle">Configure and start the tunnel</p>
      </div>
      {status.early_end ? (
        <div class="error-msg early-end" role="alert">
          {status.early_end}
        </div>
      ) : null}
      <CoreAccessNotice running={false} />
      {failure !== null && (
        <div class="error-msg connection-failure" role="alert">
          {failure}
        </div>
      )}
      {reconnectIn !== null && (
        <div class="card">
          <div class="running-info">
            <span class="reconnect-text">{reconnectingText(reconnectIn)}</span>
          </div>
          <button class="btn btn-danger" disabled={busy} onClick={disconnect}>
            {busyLabel ?? 'Disconnect'}
          </button>
        </div>
      )}
      <div class="card">
        <ModeTabs tab={tab} onChoose={chooseTab} />
      </div>
      <div class="card" onKeyDown={onFormKey}>
        {/* Keyed so each tab gets its own inputs: reusing them would leave
            attributes such as an empty placeholder behind. */}
        {tab === 'client' ? (
          <div key="client" style={formColumn}>
            <TextRow
              label="Server Address"
              placeholder="192.168.1.1:51820"
              value={server}
              onChange={editServer}
            />
            <AuthKeyRow
              value={authKey}
              onChange={editAuthKey}
              shown={authKeyShown}
              onShownChange={setAuthKeyShown}
            />
            <ToggleRow
              label="Route all traffic through VPN"
              hint="Browser, apps, everything goes via AWS"
              checked={fullTunnel}
              onChange={edit('fullTunnel', setFullTunnel)}
            />
          </div>
        ) : (
          <div key="server" style={formColumn}>
            <TextRow label="Listen Address" mono value={listenAddr} onChange={edit('listen', setListenAddr)} />
            <TextRow label="TUN Interface IP" mono value={tunIp} onChange={edit('tunIp', setTunIp)} />
            <TextRow label="Keys File Path" mono value={keysFile} onChange={edit('keysFile', setKeysFile)} />
            <ToggleRow
              label="Enable NAT (internet access for clients)"
              hint="Masquerades client traffic as this server's IP"
              checked={nat}
              onChange={edit('nat', setNat)}
            />
          </div>
        )}
      </div>
      {error !== null && (
        <div class="error-msg" role="alert">
          {error}
        </div>
      )}
      <button class="btn btn-primary" style={{ alignSelf: 'flex-start' }} disabled={!canConnect} onClick={connect}>
        {busyLabel ?? 'Connect'}
      </button>
    </div>
  );
}

// The root view redraws every animation frame while log lines stream in; this
// page only depends on the status and the callback, so it skips those redraws.
export const ConnectPage = shallowMemo(ConnectPageView);
