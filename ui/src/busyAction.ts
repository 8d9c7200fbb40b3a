import { useRef, useState } from 'preact/hooks';
import { errorText } from './errorText';

/**
 * One action at a time for a page with an error box. While an action runs,
 * `running` names it (so a busy label can say what is in flight) and further
 * actions are ignored; a failure becomes the error text, which each new
 * action clears first.
 */
export function useBusyAction<Name extends string>(setError: (text: string | null) => void) {
  const [running, setRunning] = useState<Name | null>(null);
  // Guards against a second click landing before the disabled state is drawn.
  const inFlight = useRef(false);

  async function run(name: Name, action: () => Promise<void>): Promise<void> {
    if (inFlight.current) return;
    inFlight.current = true;
    setError(null);
    setRunning(name);
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    } finally {
      inFlight.current = false;
      setRunning(null);
    }
  }

  return { running, run };
}
