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
