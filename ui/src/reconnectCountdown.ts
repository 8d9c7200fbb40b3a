import { useEffect, useState } from 'preact/hooks';
import { api, events, type Reconnect } from './bridge';

/** "Reconnecting in N s": the backend's wording for a reconnection that waits. */
export function reconnectingText(seconds: number): string {
  return `Reconnecting in ${seconds} s`;
}

/** What a page shows of a reconnection. */
export interface ReconnectView {
  /** Seconds until the next try, counted down once a second; null while none is due. */
  reconnectIn: number | null;
  /**
   * Why the connection failed with nothing trying it again ("Reconnection
   * stopped after 5 failed tries: …", "Connect at start failed: …"), until
   * the next Connect or Disconnect; else null.
   */
  failure: string | null;
}

/**
 * The backend's reconnection as a page shows it. Asks once when mounted and
 * then follows "vpn-reconnect"; the first answer never overrides a later event.
 */
export function useReconnect(): ReconnectView {
  const [dueAt, setDueAt] = useState<number | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    let alive = true;
    let heard = false;
    const apply = (r: Reconnect) => {
      if (!alive) return;
      setNow(Date.now());
      setDueAt(r.in_secs === null ? null : Date.now() + r.in_secs * 1000);
      setFailure(r.failure ?? null);
    };
    api.getReconnect().then((r) => heard || apply(r), () => undefined);
    const pending = events.onReconnect((r) => {
      heard = true;
      apply(r);
    });
    pending.catch(() => undefined); // a failed subscription keeps what the first answer said
    return () => {
      alive = false;
      pending.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }, []);

  useEffect(() => {
    if (dueAt === null) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [dueAt]);

  return {
    reconnectIn: dueAt === null ? null : Math.max(0, Math.ceil((dueAt - now) / 1000)),
    failure,
  };
}
