import { useEffect, useRef, useState } from 'preact/hooks';
import { api, events, type CoreCheck } from './bridge';
import { errorText } from './errorText';

/**
 * Whether the located core can create its tunnel device, and the way to give
 * it CAP_NET_ADMIN. Checked when shown, whenever a start has it checked again
 * (the "core-check" event) and when a core ends; the answer may come late (a
 * core on a slow file system), and only the newest one counts.
 */
export function useCoreCheck(running: boolean) {
  const [check, setCheck] = useState<CoreCheck | null>(null);
  const generation = useRef(0);
  const alive = useRef(true);

  const ask = () => {
    const mine = ++generation.current;
    api.checkCore().then(
      (c) => {
        if (alive.current && generation.current === mine) setCheck(c);
      },
      () => undefined,
    );
  };

  useEffect(() => {
    alive.current = true;
    const pending = events.onCoreCheck((c) => {
      if (!alive.current) return;
      ++generation.current;
      setCheck(c);
    });
    // Without the event the checks on showing still hold.
    pending.catch(() => undefined);
    return () => {
      alive.current = false;
      pending.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }, []);

  // On showing, and again once a core has ended (it may have failed for want
  // of the capability).
  useEffect(() => {
    if (!running) ask();
  }, [running]);

  return { check, recheck: ask };
}

/**
 * Above the Connect form and on the Status page: the reason the core cannot
 * create its tunnel device (or that none was found), with "Grant…" where a
 * grant could help, and the grant's outcome. Connect stays usable whatever it says.
 */
export function CoreAccessNotice({ running }: { running: boolean }) {
  const { check, recheck } = useCoreCheck(running);
  const [granting, setGranting] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const grant = () => {
    if (granting) return;
    setGranting(true);
    setOutcome(null);
    api.grantCore().then(
      (text) => {
        if (!mounted.current) return;
        setGranting(false);
        // null: the authorisation was cancelled, which changes nothing.
        if (text !== null) setOutcome({ ok: true, text });
        recheck();
      },
      (e) => {
        if (!mounted.current) return;
        setGranting(false);
        setOutcome({ ok: false, text: errorText(e) });
      },
    );
  };

  const problem = running || check === null ? null : check.problem;
  if (problem === null && outcome === null) return null;
  return (
    <div class="core-access">
      {problem !== null && (
        <div class="error-msg core-access-problem" role="alert">
          <span>{problem}</span>
          {check?.canGrant === true && (
            <button class="btn btn-ghost btn-sm" disabled={granting} onClick={grant}>
              {granting ? 'Granting\u2026' : 'Grant\u2026'}
            </button>
          )}
        </div>
      )}
      {outcome !== null && (
        <div class={outcome.ok ? 'core-access-granted' : 'error-msg core-access-failure'} role="status">
          {outcome.text}
        </div>
      )}
    </div>
  );
}
