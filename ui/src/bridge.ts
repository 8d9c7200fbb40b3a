// Typed access to the backend. Components go through these functions only,
// never through window.bridge, so tests can put a fake in its place.

export type Unlisten = () => void | Promise<void>;

export interface Bridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** A successful reply as its JSON text (the shell's bridge has it; others may not). */
  invokeText?(command: string, args?: Record<string, unknown>): Promise<string>;
  listen(event: string, handler: (e: { payload: unknown }) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    bridge?: Bridge;
  }
}

export interface VpnStatus {
  running: boolean;
  mode: string | null;
  uptime_secs: number;
  /** A tunnel started earlier that a keeper holds and did not hand over. */
  unreachable_core?: string;
  /** Why the last core ended, when it ended by itself soon after its start; until the next start. */
  early_end?: string;
}

export const STOPPED_STATUS: VpnStatus = { running: false, mode: null, uptime_secs: 0 };

let override: Bridge | null = null;

/** Replaces the shell's bridge (tests); null goes back to window.bridge. */
export function setBridge(bridge: Bridge | null): void {
  override = bridge;
}

function current(): Bridge {
  const bridge = override ?? window.bridge;
  if (!bridge) throw new Error('backend bridge is not available');
  return bridge;
}

// async so that a missing bridge or a throwing invoke still ends in a rejection.
export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await current().invoke(command, args)) as T;
}

/** The reply as JSON text, for replies long enough to be parsed in slices. */
export async function invokeText(command: string, args: Record<string, unknown> = {}): Promise<string> {
  const bridge = current();
  if (bridge.invokeText) return bridge.invokeText(command, args);
  return JSON.stringify(await bridge.invoke(command, args));
}

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return current().listen(event, (e) => handler(e.payload as T));
}

export interface ClientArgs {
  server: string;
  authKey: string;
  fullTunnel: boolean;
}

export interface ServerArgs {
  listen: string;
  tunIp: string;
  keysFile: string;
  nat: boolean;
}

/** The program's own settings, as the Settings page shows them. */
export interface ProgramSettings {
  startAtLogin: boolean;
  startHidden: boolean;
  rememberConnection: boolean;
  rememberAuthKey: boolean;
  reconnectAutomatically: boolean;
  connectAtStart: boolean;
  /** What the user should know about the files behind them (a broken settings file). */
  notes?: string[];
}

/** The Connect page's fields of the last successful start (never the auth key). */
export interface RememberedConnection {
  mode: 'client' | 'server';
  server: string;
  fullTunnel: boolean;
  listen: string;
  tunIp: string;
  keysFile: string;
  nat: boolean;
}

/**
 * Whether the Secret Service answers, and why not; and its last failure to
 * keep (or remove) an auth key, until one succeeds.
 */
export interface Keyring {
  available: boolean;
  reason: string | null;
  failure?: string | null;
}

/**
 * Seconds until the next try of a reconnection, or null when none is due; and
 * why the connection failed with nothing trying it again, or null.
 */
export interface Reconnect {
  in_secs: number | null;
  failure?: string | null;
}

/**
 * Whether the located core can create its tunnel device: `problem` is what to
 * tell the user (the core lacks CAP_NET_ADMIN, the panel runs with
 * no_new_privs, or none was found), null when it can. `canGrant`: granting
 * the capability could make it able.
 */
export interface CoreCheck {
  path: string;
  found: boolean;
  canCreateTunnel: boolean;
  canGrant: boolean;
  problem: string | null;
}

export type SettingName = Exclude<keyof ProgramSettings, 'notes'>;

export const api = {
  getStatus: () => invoke<VpnStatus>('get_status'),
  startClient: (a: ClientArgs) =>
    invoke<null>('start_client', { server: a.server, authKey: a.authKey, fullTunnel: a.fullTunnel }),
  startServer: (a: ServerArgs) =>
    invoke<null>('start_server', { listen: a.listen, tunIp: a.tunIp, keysFile: a.keysFile, nat: a.nat }),
  stopVpn: () => invoke<null>('stop_vpn'),
  listKeys: (keysFile: string) => invoke<string[]>('list_keys', { keysFile }),
  /** The reply of list_keys unparsed (see parseStringArray). */
  listKeysText: (keysFile: string) => invokeText('list_keys', { keysFile }),
  addKey: (keysFile: string, key: string) => invoke<null>('add_key', { keysFile, key }),
  removeKey: (keysFile: string, key: string) => invoke<null>('remove_key', { keysFile, key }),
  generateKey: () => invoke<string>('generate_key'),
  getSettings: () => invoke<ProgramSettings>('get_settings'),
  setSetting: (name: SettingName, value: boolean) => invoke<ProgramSettings>('set_setting', { name, value }),
  getConnection: () => invoke<RememberedConnection | null>('get_connection'),
  getAuthKey: (server: string) => invoke<string | null>('get_auth_key', { server }),
  getKeyring: () => invoke<Keyring>('get_keyring'),
  getReconnect: () => invoke<Reconnect>('get_reconnect'),
  /** The path written, or null when the user cancelled the dialog. */
  saveLog: (text: string) => invoke<string | null>('save_log', { text }),
  checkCore: () => invoke<CoreCheck>('check_core'),
  /** What to show once granted, or null when the user cancelled the authorisation. */
  grantCore: () => invoke<string | null>('grant_core'),
};

export const events = {
  onStatus: (handler: (status: VpnStatus) => void) => listen<VpnStatus>('vpn-status', handler),
  onReconnect: (handler: (r: Reconnect) => void) => listen<Reconnect>('vpn-reconnect', handler),
  onCoreCheck: (handler: (c: CoreCheck) => void) => listen<CoreCheck>('core-check', handler),
  onLog: (handler: (line: string) => void) =>
    listen<unknown>('vpn-log', (p) => handler(typeof p === 'string' ? p : String(p))),
};
