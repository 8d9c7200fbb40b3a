import { useEffect, useState } from 'preact/hooks';
import { api, events, type Reconnect } from './bridge';

/** "Reconnecting in N s": the backend's wording for a reconnection that waits. */
export function reconnectingText(seconds: number): string {
  return `Reconnecting in ${seconds} s`;
}

/** A due time within this of the one shown is the same wait heard twice (asked and told). */
const SAME_WAIT_MS = 1000;

export interface ReconnectWait {
  /** Seconds until the next try, counted down once a second; null while none is due. */
  seconds: number | null;
  /** The text of this wait as it began: changes once per wait, for announcing it. */
  announced: string | null;
  /**
   * Why the connection failed with nothing trying it again ("Reconnection
   * stopped after 5 failed tries: …", "Connect at start failed: …"), until
   * the next Connect or Disconnect; else null.
   */
  failure: string | null;
}

interface Due {
  at: number;
  announced: string;
}

/**
 * The backend's reconnection wait. Subscribes to "vpn-reconnect" first and
 * asks only once the subscription stands, so no change falls between the
 * two; a reply that an event has overtaken is dropped, the event being newer.
 */
export function useReconnectWait(): ReconnectWait {
  const [due, setDue] = useState<Due | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    let alive = true;
    let heard = 0;
    const apply = (r: Reconnect) => {
      if (!alive) return;
      const t = Date.now();
      setNow(t);
      setFailure(r.failure ?? null);
      if (r.in_secs === null) {
        setDue(null);
        return;
      }
      const at = t + r.in_secs * 1000;
      const announced = reconnectingText(r.in_secs);
      setDue((prev) => (prev !== null && Math.abs(prev.at - at) < SAME_WAIT_MS ? prev : { at, announced }));
    };
    const pending = events.onReconnect((r) => {
      heard++;
      apply(r);
    });
    // A failed subscription still shows the wait as it stands now.
    const ask = () => {
      if (!alive) return;
      const seen = heard;
      api.getReconnect().then(
        (r) => heard === seen && apply(r),
        () => undefined,
      );
    };
    pending.then(ask, ask);
    return () => {
      alive = false;
      pending.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }, []);

  useEffect(() => {
    if (due === null) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [due]);

  if (due === null) return { seconds: null, announced: null, failure };
  return { seconds: Math.max(0, Math.ceil((due.at - now) / 1000)), announced: due.announced, failure };
}
