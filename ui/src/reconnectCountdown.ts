import { useEffect, useState } from 'preact/hooks';
import { api, events, type Reconnect } from './bridge';

/** "Reconnecting in N s": the backend's wording for a reconnection that waits. */
export function reconnectingText(seconds: number): string {
  return `Reconnecting in ${seconds} s`;
}

/**
 * Seconds until the backend's next try to start the core again, counted down
 * once a second, or null while no try is due. Asks once when mounted and then
 * follows "vpn-reconnect".
 */
export function useReconnectCountdown(): number | null {
  const [dueAt, setDueAt] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    let alive = true;
    const apply = (r: Reconnect) => {
      if (!alive) return;
      setNow(Date.now());
      setDueAt(r.in_secs === null ? null : Date.now() + r.in_secs * 1000);
    };
    api.getReconnect().then(apply, () => undefined);
    const pending = events.onReconnect(apply);
    pending.catch(() => undefined); // a failed subscription leaves the countdown hidden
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

  if (dueAt === null) return null;
  return Math.max(0, Math.ceil((dueAt - now) / 1000));
}

/**
 * Why the connection failed with nothing trying it again ("Reconnection
 * stopped after 5 failed tries: …", "Connect at start failed: …"), until the
 * next Connect or Disconnect; else null. Asks once when mounted and then
 * follows "vpn-reconnect"; the first answer never overrides a later event.
 */
export function useConnectionFailure(): string | null {
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    let heard = false;
    api.getReconnect().then(
      (r) => alive && !heard && setFailure(r.failure ?? null),
      () => undefined,
    );
    const pending = events.onReconnect((r) => {
      heard = true;
      if (alive) setFailure(r.failure ?? null);
    });
    pending.catch(() => undefined); // a failed subscription keeps what the first answer said
    return () => {
      alive = false;
      pending.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }, []);

  return failure;
}
