import { useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { api, type VpnStatus } from '../bridge';
import { errorText } from '../helpers';
import type { PageId } from '../App';
import { pure } from '../pure';

type ModeTab = 'client' | 'server';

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
  return (
    <div class="form-group">
      <label>{label}</label>
      <input
        type="text"
        class={mono ? 'mono' : undefined}
        placeholder={placeholder}
        value={value}
        onInput={(e) => onChange(e.currentTarget.value)}
      />
    </div>
  );
}

interface ToggleRowProps {
  label: string;
  hint: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

function ToggleRow({ label, hint, checked, onChange }: ToggleRowProps) {
  return (
    <label class="toggle-row">
      <span class="toggle-wrap">
        <input type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
        <span class="toggle-slider" />
      </span>
      <span>
        <span class="toggle-label">{label}</span>
        <span class="toggle-hint">{hint}</span>
      </span>
    </label>
  );
}

const formColumn: JSX.CSSProperties = { display: 'flex', flexDirection: 'column', gap: '16px' };

function ConnectPageView({ status, onTabChange }: Props) {
  const [tab, setTab] = useState<ModeTab>('client');
  const [server, setServer] = useState('');
  const [authKey, setAuthKey] = useState('');
  const [fullTunnel, setFullTunnel] = useState(false);
  const [listenAddr, setListenAddr] = useState('0.0.0.0:51820');
  const [tunIp, setTunIp] = useState('10.0.0.1');
  const [keysFile, setKeysFile] = useState('/etc/tarno/keys.txt');
  const [nat, setNat] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // Guards against a second click landing before the disabled state is drawn.
  const inFlight = useRef(false);

  const canConnect = !busy && (tab === 'server' || (server.trim() !== '' && authKey.trim() !== ''));

  async function run(call: () => Promise<unknown>, onSuccess?: () => void) {
    if (inFlight.current) return;
    inFlight.current = true;
    setError(null);
    setBusy(true);
    try {
      await call();
      onSuccess?.();
    } catch (e) {
      setError(errorText(e));
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  }

  const connect = () => {
    if (!canConnect) return;
    // Fields go out exactly as typed; only the enabling rule looks at trimmed text.
    const call =
      tab === 'client'
        ? () => api.startClient({ server, authKey, fullTunnel })
        : () => api.startServer({ listen: listenAddr, tunIp, keysFile, nat });
    // Switches to Status even if the user has left this page in the meantime.
    void run(call, () => onTabChange('status'));
  };

  const disconnect = () => void run(() => api.stopVpn());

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
            <div class="error-msg" style={{ marginBottom: '12px' }}>
              {error}
            </div>
          )}
          <button class="btn btn-danger" disabled={busy} onClick={disconnect}>
            {busy ? 'Disconnecting\u2026' : 'Disconnect'}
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
      <div class="card">
        <div class="mode-tabs">
          <button class={tab === 'client' ? 'mode-tab active' : 'mode-tab'} onClick={() => setTab('client')}>
            Client Mode
          </button>
          <button class={tab === 'server' ? 'mode-tab active' : 'mode-tab'} onClick={() => setTab('server')}>
            Server Mode
          </button>
        </div>
      </div>
      <div class="card">
        {/* Keyed so each tab gets its own inputs: reusing them would leave
            attributes such as an empty placeholder behind. */}
        {tab === 'client' ? (
          <div key="client" style={formColumn}>
            <TextRow label="Server Address" placeholder="192.168.1.1:51820" value={server} onChange={setServer} />
            <TextRow
              label="Auth Key"
              placeholder="tarno-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
              mono
              value={authKey}
              onChange={setAuthKey}
            />
            <ToggleRow
              label="Route all traffic through VPN"
              hint="Browser, apps, everything goes via AWS"
              checked={fullTunnel}
              onChange={setFullTunnel}
            />
          </div>
        ) : (
          <div key="server" style={formColumn}>
            <TextRow label="Listen Address" mono value={listenAddr} onChange={setListenAddr} />
            <TextRow label="TUN Interface IP" mono value={tunIp} onChange={setTunIp} />
            <TextRow label="Keys File Path" mono value={keysFile} onChange={setKeysFile} />
            <ToggleRow
              label="Enable NAT (internet access for clients)"
              hint="Masquerades client traffic as this server's IP"
              checked={nat}
              onChange={setNat}
            />
          </div>
        )}
      </div>
      {error !== null && <div class="error-msg">{error}</div>}
      <button class="btn btn-primary" style={{ alignSelf: 'flex-start' }} disabled={!canConnect} onClick={connect}>
        {busy ? 'Starting\u2026' : 'Connect'}
      </button>
    </div>
  );
}

// The root view redraws every animation frame while log lines stream in; this
// page only depends on the status and the callback, so it skips those redraws.
export const ConnectPage = pure(ConnectPageView);
