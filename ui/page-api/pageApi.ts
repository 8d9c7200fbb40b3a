// The page-side half of the bridge. The shell injects it into the top frame
// before any page script: it gives the page a frozen `window.bridge` with
// invoke(command, args) and listen(event, handler), and a delivery function
// through which the shell hands over queued events.
//
// Calls travel as one JSON text; replies come back as the JSON text of {ok, v}
// (a JSON value would make WebKit copy it element by element, slow for long
// lists). Events arrive
// as the JSON text of a batch of groups in order, [name, stamp, [payload, ...],
// name, stamp, [...], ...]; a handler gets an event only if its subscription
// id is not newer than the group's stamp, that is, if it was subscribed before
// the backend sent the event. Delivery returns how long it took, in ms, which
// sizes the next batch.
//
// A batch can overtake the reply to a subscription it is stamped for: a busy
// page takes in both at once, and the reply's callbacks run only after the
// batch's script. While a subscription to an event waits for its reply, that
// event's groups are kept, and the new handler gets those stamped for it as
// soon as the reply comes.

/** The shell's script message handler (kMessageHandlerName in shell/page_api.h). */
export const MESSAGE_HANDLER = 'tarno';
/** The global the shell calls with each batch of events (kDeliverFunction there). */
export const DELIVER_FUNCTION = '__tarnoDeliver';

/** WebKit's message handler: the promise settles with the shell's reply. */
export interface ScriptPort {
  postMessage(message: string): Promise<unknown>;
}

export interface BridgeEvent {
  event: string;
  id: number;
  payload: unknown;
}

export type EventHandler = (e: BridgeEvent) => void;

export interface PageApi {
  invoke(command: string, args?: unknown): Promise<unknown>;
  /** As invoke, but a success settles with the reply's JSON text, unparsed. */
  invokeText(command: string, args?: unknown): Promise<string>;
  listen(event: string, handler: EventHandler): Promise<() => Promise<void>>;
  /** Hands over one batch (its JSON text); returns the time it took in ms. */
  deliver(batchText: string): number;
}

const isBytes = (v: unknown) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);

// A failed call rejects with the shell's error value itself, not an Error.
function unwrapReply(text: unknown): unknown {
  const reply: unknown = typeof text === 'string' ? JSON.parse(text) : text;
  const r = reply as { ok?: unknown; v?: unknown } | null | undefined;
  if (r && r.ok) return r.v;
  throw r ? r.v : 'no reply';
}

// The envelope the shell puts around a successful reply's value.
const OK_PREFIX = '{"ok":true,"v":';

// A long list is parsed by the page in slices; here only the envelope goes.
function replyValueText(text: unknown): string {
  if (typeof text === 'string' && text.startsWith(OK_PREFIX) && text.endsWith('}')) {
    return text.slice(OK_PREFIX.length, -1);
  }
  return JSON.stringify(unwrapReply(text));
}

// WebKit turns an error message returned by the shell into an Error: pass on its text.
function unwrapFailure(e: unknown): never {
  const error = e as { message?: unknown } | null | undefined;
  throw (error && error.message) || String(e);
}

// A handler that throws is reported and does not stop the others.
function call(handler: EventHandler, e: BridgeEvent): void {
  try {
    handler(e);
  } catch (error) {
    console.error(error);
  }
}

export function createPageApi(port: ScriptPort): PageApi {
  const byEvent = new Map<string, Map<number, EventHandler>>();
  // Bumped on every change of the handlers, so a delivery in progress notices
  // an unsubscribe at once.
  let version = 0;
  // Per event: subscriptions waiting for their reply, and the groups delivered meanwhile.
  const waiting = new Map<string, { count: number; groups: Array<[stamp: number, payloads: unknown[]]> }>();

  function post(command: string, args: unknown): Promise<unknown> {
    let message: string;
    try {
      message = isBytes(args)
        ? JSON.stringify({ cmd: String(command), bytes: true })
        : JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return port.postMessage(message);
  }

  function invoke(command: string, args?: unknown): Promise<unknown> {
    return post(command, args).then(unwrapReply, unwrapFailure);
  }

  function invokeText(command: string, args?: unknown): Promise<string> {
    return post(command, args).then(replyValueText, unwrapFailure);
  }

  function listen(event: string, handler: EventHandler): Promise<() => Promise<void>> {
    const name = String(event);
    const early = waiting.get(name) ?? { count: 0, groups: [] };
    waiting.set(name, early);
    early.count++;
    const answered = () => {
      if (--early.count === 0) waiting.delete(name);
    };
    return invoke('shell:event.listen', { event: name }).then((reply) => {
      answered();
      const id = reply as number;
      let handlers = byEvent.get(name);
      if (!handlers) byEvent.set(name, (handlers = new Map()));
      handlers.set(id, handler);
      version++;
      for (const [stamp, payloads] of early.groups) {
        if (id > stamp) continue;
        for (const payload of payloads) {
          if (!handlers.has(id)) break; // unsubscribed by one of them
          call(handler, { event: name, id, payload });
        }
      }
      return () => {
        const current = byEvent.get(name);
        if (!current || !current.delete(id)) return Promise.resolve();
        version++;
        return invoke('shell:event.unlisten', { event: name, id }).then(() => undefined);
      };
    }, (e: unknown) => {
      answered();
      throw e;
    });
  }

  function deliver(batchText: string): number {
    const started = performance.now();
    const batch = JSON.parse(batchText) as unknown[];
    for (let g = 0; g + 2 < batch.length; g += 3) {
      const name = batch[g] as string;
      const stamp = batch[g + 1] as number;
      const payloads = batch[g + 2] as unknown[];
      waiting.get(name)?.groups.push([stamp, payloads]);
      const handlers = byEvent.get(name);
      if (!handlers) continue;
      // The handlers that may hear this group, taken anew after any change.
      let seen = -1;
      let live: Array<[number, EventHandler]> = [];
      for (let i = 0; i < payloads.length; i++) {
        if (seen !== version) {
          seen = version;
          live = [];
          for (const [id, handler] of handlers) if (id <= stamp) live.push([id, handler]);
        }
        for (const [id, handler] of live) call(handler, { event: name, id, payload: payloads[i] });
      }
    }
    return performance.now() - started;
  }

  return { invoke, invokeText, listen, deliver };
}

/** Defines the delivery function and the frozen `bridge` on `target` (the window). */
export function installPageApi(target: object, port: ScriptPort): void {
  const { invoke, invokeText, listen, deliver } = createPageApi(port);
  Object.defineProperty(target, DELIVER_FUNCTION, { value: deliver });
  Object.defineProperty(target, 'bridge', {
    value: Object.freeze({ invoke, invokeText, listen }),
    enumerable: true,
  });
}
