// @vitest-environment node
import { readFileSync } from 'node:fs';
import { describe, expect, it, vi } from 'vitest';
import type { Bridge } from '../../ui/src/bridge';
import {
  DELIVER_FUNCTION,
  MESSAGE_HANDLER,
  createPageApi,
  installPageApi,
  type BridgeEvent,
  type ScriptPort,
} from '../../ui/page-api/pageApi';

type Answer = (call: { cmd: string; args?: unknown; bytes?: boolean }) => unknown;

/**
 * Stands in for WebKit's message handler and the shell behind it: records each
 * message as sent, and answers subscriptions with growing ids as the shell's
 * listener registry does. Other calls get what `answer` returns (as the JSON
 * text the shell sends; nothing stays nothing) or throws.
 */
class FakePort implements ScriptPort {
  readonly sent: string[] = [];
  lastId = 0;
  answer: Answer = () => ({ ok: true, v: null });

  postMessage(message: string): Promise<unknown> {
    this.sent.push(message);
    const call = JSON.parse(message);
    if (call.cmd === 'shell:event.listen') return Promise.resolve(JSON.stringify({ ok: true, v: ++this.lastId }));
    try {
      const reply = this.answer(call);
      return Promise.resolve(reply === undefined || reply === null ? reply : JSON.stringify(reply));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  calls(): unknown[] {
    return this.sent.map((m) => JSON.parse(m));
  }
}

function setup() {
  const port = new FakePort();
  // Also checks, at type-check time, that the page's view of the bridge fits.
  const api = createPageApi(port);
  const bridge: Bridge = api;
  return { port, api, bridge };
}

async function failure(promise: Promise<unknown>): Promise<unknown> {
  return promise.then(
    (v) => {
      throw new Error(`resolved with ${JSON.stringify(v)}`);
    },
    (e: unknown) => e,
  );
}

describe('invoke: the call envelope', () => {
  it.each<[string, unknown, object]>([
    ['no args', undefined, { cmd: 'get_status', args: {} }],
    ['an object', { keysFile: '/k' }, { cmd: 'get_status', args: { keysFile: '/k' } }],
    ['null', null, { cmd: 'get_status', args: null }],
    ['an array', [1, 'two'], { cmd: 'get_status', args: [1, 'two'] }],
    ['an ArrayBuffer', new ArrayBuffer(3), { cmd: 'get_status', bytes: true }],
    ['a Uint8Array', new Uint8Array([1, 2, 3]), { cmd: 'get_status', bytes: true }],
    ['a DataView', new DataView(new ArrayBuffer(2)), { cmd: 'get_status', bytes: true }],
  ])('with %s sends one JSON text', async (_name, args, message) => {
    const { port, api } = setup();
    await api.invoke('get_status', args);
    expect(port.sent).toHaveLength(1);
    expect(typeof port.sent[0]).toBe('string');
    expect(JSON.parse(port.sent[0]!)).toEqual(message);
  });

  it('sends the command name as text', async () => {
    const { port, api } = setup();
    await api.invoke(42 as unknown as string);
    expect(port.calls()).toEqual([{ cmd: '42', args: {} }]);
  });

  it.each<[string, () => unknown, RegExp]>([
    ['a BigInt', () => ({ n: 1n }), /^TypeError: .*BigInt/],
    ['a cycle', () => {
      const a: Record<string, unknown> = {};
      a.self = a;
      return a;
    }, /^TypeError: .*circular/i],
  ])('rejects args holding %s with the error as text and sends nothing', async (_name, make, text) => {
    const { port, api } = setup();
    const e = await failure(api.invoke('add_key', make()));
    expect(typeof e).toBe('string');
    expect(e).toMatch(text);
    expect(port.sent).toEqual([]);
  });
});

describe('invoke: the reply', () => {
  it.each<[string, unknown, unknown]>([
    ['a value', { ok: true, v: { running: false, mode: null, uptime_secs: 0 } }, { running: false, mode: null, uptime_secs: 0 }],
    ['null', { ok: true, v: null }, null],
    ['a list', { ok: true, v: ['a', 'b'] }, ['a', 'b']],
  ])('{ok: true} resolves with %s', async (_name, reply, value) => {
    const { port, api } = setup();
    port.answer = () => reply;
    await expect(api.invoke('x')).resolves.toEqual(value);
  });

  it.each<[string, unknown, unknown]>([
    ['the command\'s error text', { ok: false, v: 'VPN is already running' }, 'VPN is already running'],
    ['an error value as it is', { ok: false, v: { code: 3 } }, { code: 3 }],
    ['no reply', null, 'no reply'],
    ['an undefined reply', undefined, 'no reply'],
  ])('a failed reply rejects with %s', async (_name, reply, value) => {
    const { port, api } = setup();
    port.answer = () => reply;
    expect(await failure(api.invoke('x'))).toEqual(value);
  });

  it.each<[string, unknown, string]>([
    ['an Error', new Error('call refused: not the application page'), 'call refused: not the application page'],
    ['an Error without a message', new Error(''), 'Error'],
    ['a plain value', 'malformed call', 'malformed call'],
    ['nothing', undefined, 'undefined'],
  ])('a refused message (%s) rejects with its text', async (_name, thrown, text) => {
    const { port, api } = setup();
    port.answer = () => {
      throw thrown;
    };
    expect(await failure(api.invoke('x'))).toBe(text);
  });
});

describe('invokeText: the reply unparsed', () => {
  it.each<[string, unknown, string]>([
    ['a list', { ok: true, v: ['a', 'b\u00e9"'] }, '["a","b\u00e9\\""]'],
    ['null', { ok: true, v: null }, 'null'],
  ])('{ok: true} resolves with the JSON text of %s', async (_name, reply, text) => {
    const { port, api } = setup();
    port.answer = () => reply;
    await expect(api.invokeText('x')).resolves.toBe(text);
  });

  it('rejects a failed reply as invoke does', async () => {
    const { port, api } = setup();
    port.answer = () => ({ ok: false, v: 'Cannot read /k: No such file or directory (os error 2)' });
    expect(await failure(api.invokeText('x'))).toBe('Cannot read /k: No such file or directory (os error 2)');
  });
});

// The shell's wire form of a batch: consecutive events of one name and stamp
// travel as one group, [name, stamp, [payload, ...], ...], in one JSON text.
function wire(events: Array<[name: string, payload: unknown, stamp: number]>): string {
  const groups: unknown[] = [];
  let last: { name: string; stamp: number; payloads: unknown[] } | undefined;
  for (const [name, payload, stamp] of events) {
    if (!last || last.name !== name || last.stamp !== stamp) {
      last = { name, stamp, payloads: [] };
      groups.push(last.name, last.stamp, last.payloads);
    }
    last.payloads.push(payload);
  }
  return JSON.stringify(groups);
}

describe('listen and deliver', () => {
  function recorder() {
    const seen: BridgeEvent[] = [];
    return { seen, handler: (e: BridgeEvent) => seen.push(e) };
  }

  it('subscribes at the shell and hands each event over with its id and payload', async () => {
    const { port, api } = setup();
    const a = recorder();
    await api.listen('vpn-log', a.handler);
    expect(port.calls()).toEqual([{ cmd: 'shell:event.listen', args: { event: 'vpn-log' } }]);
    api.deliver(wire([
      ['vpn-log', '[OUT] one', 1],
      ['vpn-status', { running: true }, 1],
      ['vpn-log', '[OUT] two', 1],
    ]));
    expect(a.seen).toEqual([
      { event: 'vpn-log', id: 1, payload: '[OUT] one' },
      { event: 'vpn-log', id: 1, payload: '[OUT] two' },
    ]);
  });

  it('gives an event only to handlers subscribed before it was sent', async () => {
    const { api } = setup();
    const early = recorder();
    const late = recorder();
    await api.listen('vpn-status', early.handler); // id 1
    await api.listen('vpn-status', late.handler); // id 2
    // Stamped 1: sent between the two subscriptions, delivered after both.
    api.deliver(wire([
      ['vpn-status', 'before', 1],
      ['vpn-status', 'after', 2],
    ]));
    expect(early.seen.map((e) => e.payload)).toEqual(['before', 'after']);
    expect(late.seen.map((e) => e.payload)).toEqual(['after']);
  });

  it('unlistens once, at the page and at the shell', async () => {
    const { port, api } = setup();
    const a = recorder();
    const b = recorder();
    const unlisten = await api.listen('vpn-log', a.handler);
    await api.listen('vpn-log', b.handler);
    await expect(unlisten()).resolves.toBeUndefined();
    await expect(unlisten()).resolves.toBeUndefined();
    expect(port.calls().slice(2)).toEqual([{ cmd: 'shell:event.unlisten', args: { event: 'vpn-log', id: 1 } }]);
    api.deliver(wire([['vpn-log', 'x', 2]]));
    expect(a.seen).toEqual([]);
    expect(b.seen).toHaveLength(1);
  });

  it('keeps delivering when a handler throws, and reports the error', async () => {
    const { api } = setup();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const after = recorder();
    await api.listen('vpn-log', () => {
      throw new Error('handler broke');
    });
    await api.listen('vpn-log', after.handler);
    api.deliver(wire([
      ['vpn-log', 'one', 2],
      ['vpn-log', 'two', 2],
    ]));
    expect(after.seen.map((e) => e.payload)).toEqual(['one', 'two']);
    expect(errors).toHaveBeenCalledTimes(2);
    expect((errors.mock.calls[0]![0] as Error).message).toBe('handler broke');
  });

  it('stops at once for a handler unsubscribed by an earlier event of the same batch', async () => {
    const { api } = setup();
    const kept = recorder();
    const seen: unknown[] = [];
    let unlisten: () => Promise<void> = () => Promise.resolve();
    unlisten = await api.listen('vpn-log', (e) => {
      seen.push(e.payload);
      void unlisten();
    });
    await api.listen('vpn-log', kept.handler);
    const took = api.deliver(wire([
      ['vpn-log', 'one', 2],
      ['vpn-log', 'two', 2],
      ['vpn-log', 'three', 2],
    ]));
    expect(seen).toEqual(['one']);
    expect(kept.seen.map((e) => e.payload)).toEqual(['one', 'two', 'three']);
    expect(took).toBeGreaterThanOrEqual(0);
  });

  it('hands a subscriber the events that overtook the reply to its subscription', async () => {
    const { port, api } = setup();
    const old = recorder();
    await api.listen('vpn-log', old.handler); // id 1
    // The next subscription's reply is held back while a batch arrives.
    let answer: (reply: string) => void = () => undefined;
    const real = port.postMessage.bind(port);
    port.postMessage = (message) => {
      if (JSON.parse(message).cmd !== 'shell:event.listen') return real(message);
      port.sent.push(message);
      return new Promise((resolve) => (answer = resolve));
    };
    const fresh = recorder();
    const subscribed = api.listen('vpn-log', fresh.handler); // id 2
    api.deliver(wire([
      ['vpn-log', 'before it', 1],
      ['vpn-log', 'held one', 2],
      ['vpn-status', 'other event', 2],
      ['vpn-log', 'held two', 2],
    ]));
    expect(fresh.seen).toEqual([]);
    answer(JSON.stringify({ ok: true, v: 2 }));
    await subscribed;
    expect(fresh.seen).toEqual([
      { event: 'vpn-log', id: 2, payload: 'held one' },
      { event: 'vpn-log', id: 2, payload: 'held two' },
    ]);
    // Given once: the handler already there got them as they came, and
    // later batches go to both as usual.
    api.deliver(wire([['vpn-log', 'later', 2]]));
    expect(old.seen.map((e) => e.payload)).toEqual(['before it', 'held one', 'held two', 'later']);
    expect(fresh.seen.map((e) => e.payload)).toEqual(['held one', 'held two', 'later']);
  });

  it('keeps no events once no subscription waits, also after a refused one', async () => {
    const { port, api } = setup();
    port.postMessage = () => Promise.resolve(JSON.stringify({ ok: false, v: 'not allowed' }));
    await failure(api.listen('vpn-log', recorder().handler));
    api.deliver(wire([['vpn-log', 'dropped', 5]]));
    port.postMessage = FakePort.prototype.postMessage.bind(port);
    port.lastId = 4;
    const a = recorder();
    await api.listen('vpn-log', a.handler); // id 5: stamped for it, but sent while nobody listened
    expect(a.seen).toEqual([]);
  });

  it('registers nothing when the shell refuses the subscription', async () => {
    const { port, api } = setup();
    const a = recorder();
    port.postMessage = () => Promise.resolve(JSON.stringify({ ok: false, v: 'not allowed' }));
    expect(await failure(api.listen('vpn-log', a.handler))).toBe('not allowed');
    api.deliver(wire([['vpn-log', 'x', 99]]));
    expect(a.seen).toEqual([]);
  });
});

describe('installPageApi', () => {
  it('puts a frozen bridge and a hidden delivery function on the window', async () => {
    const port = new FakePort();
    const target: Record<string, unknown> = {};
    installPageApi(target, port);

    const bridge = Object.getOwnPropertyDescriptor(target, 'bridge')!;
    expect([bridge.enumerable, bridge.writable, bridge.configurable]).toEqual([true, false, false]);
    expect(Object.isFrozen(bridge.value)).toBe(true);
    expect(Object.keys(bridge.value)).toEqual(['invoke', 'invokeText', 'listen']);
    const deliver = Object.getOwnPropertyDescriptor(target, DELIVER_FUNCTION)!;
    expect([deliver.enumerable, deliver.writable, deliver.configurable]).toEqual([false, false, false]);
    expect(Object.keys(target)).toEqual(['bridge']);

    // Both go through the same subscriptions and the given port.
    const seen: unknown[] = [];
    await (bridge.value as Bridge).listen('vpn-status', (e) => seen.push(e.payload));
    (deliver.value as (batch: string) => number)(wire([['vpn-status', 'stopped', 1]]));
    expect(seen).toEqual(['stopped']);
    expect(port.calls()).toEqual([{ cmd: 'shell:event.listen', args: { event: 'vpn-status' } }]);
  });

  it('uses the names the shell uses', () => {
    const header = readFileSync(new URL('../../backend/shell/page_api.h', import.meta.url), 'utf8');
    expect(header).toContain(`kMessageHandlerName = "${MESSAGE_HANDLER}";`);
    expect(header).toContain(`kDeliverFunction = "${DELIVER_FUNCTION}";`);
  });
});
