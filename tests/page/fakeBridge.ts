import { act } from '@testing-library/preact';
import { vi } from 'vitest';
import { setBridge, type Bridge, type CoreCheck, type Unlisten, type VpnStatus } from '../../ui/src/bridge';
import { scaled } from './timeScale';

type Handler = (args: Record<string, unknown>) => unknown;
type Listener = (e: { payload: unknown }) => void;

const DEFAULT_SETTINGS = {
  startAtLogin: false,
  startHidden: false,
  rememberConnection: true,
  rememberAuthKey: false,
  reconnectAutomatically: false,
  connectAtStart: false,
};

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

/**
 * Stands in for the native shell's bridge. A reply handler may return a value,
 * a promise, or throw; a thrown value becomes the rejection, as the shell's
 * failures do. Commands without a handler fail with the shell's not-found text.
 */
export class FakeBridge implements Bridge {
  readonly calls: Call[] = [];
  readonly unsubscribed: string[] = [];
  private readonly listeners = new Map<string, Set<Listener>>();
  readonly handlers: Record<string, Handler> = {
    get_status: () => stopped(),
    start_client: () => null,
    start_server: () => null,
    stop_vpn: () => null,
    list_keys: () => [],
    add_key: () => null,
    remove_key: () => null,
    generate_key: () => 'tarno-generated',
    get_settings: () => ({ ...DEFAULT_SETTINGS }),
    set_setting: (args) => ({ ...DEFAULT_SETTINGS, [args.name as string]: args.value }),
    get_connection: () => null,
    get_auth_key: () => null,
    get_keyring: () => ({ available: true, reason: null }),
    get_reconnect: () => ({ in_secs: null, failure: null }),
    check_core: () => capableCore(),
    grant_core: () => null,
  };

  invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args: args as Record<string, unknown> });
    const handler = this.handlers[command];
    if (!handler) return Promise.reject(`Command ${command} not found`);
    try {
      return Promise.resolve(handler(args ?? {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  private readonly held = new Map<string, Promise<void>>();

  listen(event: string, handler: Listener): Promise<Unlisten> {
    const subscribe = (): Unlisten => {
      let set = this.listeners.get(event);
      if (!set) this.listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set.delete(handler);
        this.unsubscribed.push(event);
      };
    };
    const gate = this.held.get(event);
    return gate ? gate.then(subscribe) : Promise.resolve(subscribe());
  }

  /**
   * Holds subscriptions to `event` until the returned promise is resolved,
   * like a backend that knows of a subscription only once it completes:
   * events sent before then reach no one.
   */
  holdListen(event: string): Deferred<void> {
    const gate = deferred<void>();
    this.held.set(event, gate.promise);
    return gate;
  }

  reply(command: string, handler: Handler): void {
    this.handlers[command] = handler;
  }

  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** Delivers an event synchronously, like one script evaluation from the shell. */
  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler({ payload });
  }
}

export function capableCore(): CoreCheck {
  return { path: '/usr/bin/tarno', found: true, canCreateTunnel: true, canGrant: false, problem: null };
}

export function stopped(): VpnStatus {
  return { running: false, mode: null, uptime_secs: 0 };
}

export function running(mode: string | null = 'client', uptime = 0): VpnStatus {
  return { running: true, mode, uptime_secs: uptime };
}

export function installBridge(): FakeBridge {
  const bridge = new FakeBridge();
  setBridge(bridge);
  return bridge;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets pending promise callbacks run and Preact apply the resulting renders. */
export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

/**
 * Lets timers run (a long reply is read in slices between them) until `done`
 * holds, or the deadline passes: the slices are sized by time, so a slow
 * machine needs more of them.
 */
export async function settleUntil(done: () => boolean, limitMs = 20_000): Promise<void> {
  const deadline = Date.now() + scaled(limitMs);
  while (!done() && Date.now() < deadline) {
    await settle();
    await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
  }
}

/**
 * Replaces requestAnimationFrame with a queue the test drains by hand, so a
 * test can count scheduled frames and decide when one runs.
 */
export function manualFrames() {
  let queue: FrameRequestCallback[] = [];
  let nextId = 1;
  const ids = new Map<number, FrameRequestCallback>();
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => {
    const id = nextId++;
    ids.set(id, cb);
    queue.push(cb);
    return id;
  });
  vi.stubGlobal('cancelAnimationFrame', (id: number) => {
    const cb = ids.get(id);
    if (cb) queue = queue.filter((q) => q !== cb);
  });
  return {
    get pending(): number {
      return queue.length;
    },
    run(): void {
      const batch = queue;
      queue = [];
      act(() => batch.forEach((cb) => cb(0)));
    },
  };
}

/** Moves fake time forward, running due timers and the renders they cause. */
export async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
