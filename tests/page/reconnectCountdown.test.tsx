import { act, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { StatusPage } from '../../ui/src/pages/StatusPage';
import { advance, deferred, installBridge, stopped } from './fakeBridge';

const countdown = () => document.querySelector('.reconnect-text')?.textContent ?? null;

/** A backend whose reconnection wait the test sets; get_reconnect reads it when called. */
function backendWaiting(inSecs: number | null) {
  vi.useFakeTimers();
  const bridge = installBridge();
  const state = { inSecs };
  bridge.reply('get_reconnect', () => ({ in_secs: state.inSecs }));
  return { bridge, state };
}

describe('the reconnection countdown', () => {
  it('hears a wait that ends while it subscribes', async () => {
    const { bridge, state } = backendWaiting(3);
    const subscription = bridge.holdListen('vpn-reconnect');
    render(<StatusPage status={stopped()} />);
    await advance(0);
    // The wait ends before the subscription stands: that event reaches no one.
    state.inSecs = null;
    bridge.emit('vpn-reconnect', { in_secs: null });
    await act(async () => subscription.resolve());
    await advance(5000);
    expect(countdown()).toBeNull();
    expect(bridge.callsOf('get_reconnect')).toHaveLength(1);
  });

  it('drops a reply that an event has overtaken', async () => {
    const { bridge } = backendWaiting(null);
    const reply = deferred<unknown>();
    bridge.reply('get_reconnect', () => reply.promise);
    render(<StatusPage status={stopped()} />);
    await advance(0);
    act(() => bridge.emit('vpn-reconnect', { in_secs: null }));
    await act(async () => reply.resolve({ in_secs: 3 }));
    await advance(5000);
    expect(countdown()).toBeNull();
  });

  it('counts down, stops at the end of the wait and follows a new one', async () => {
    const { bridge } = backendWaiting(4);
    render(<StatusPage status={stopped()} />);
    await advance(0);
    expect(countdown()).toBe('Reconnecting in 4 s');
    await advance(3000);
    expect(countdown()).toBe('Reconnecting in 1 s');
    act(() => bridge.emit('vpn-reconnect', { in_secs: 8 }));
    expect(countdown()).toBe('Reconnecting in 8 s');
    act(() => bridge.emit('vpn-reconnect', { in_secs: null }));
    expect(countdown()).toBeNull();
  });

  it('is announced once per wait, not every second', async () => {
    const { bridge } = backendWaiting(null);
    render(<StatusPage status={stopped()} />);
    await advance(0);
    const region = screen.getByRole('status');
    const announced: string[] = [];
    const record = () => {
      if (announced.at(-1) !== region.textContent) announced.push(region.textContent ?? '');
    };
    // Read at every half second as well: not every DOM keeps the observer
    // told of a text node's new data.
    const watch = new MutationObserver(record);
    watch.observe(region, { subtree: true, childList: true, characterData: true });
    const step = async (ms: number) => {
      for (let done = 0; done < ms; done += 500) {
        await advance(Math.min(500, ms - done));
        record();
      }
    };
    record();
    act(() => bridge.emit('vpn-reconnect', { in_secs: 5 }));
    await step(1);
    // The same wait told again, a moment later, is not a new one.
    await step(400);
    act(() => bridge.emit('vpn-reconnect', { in_secs: 5 }));
    await step(4000);
    act(() => bridge.emit('vpn-reconnect', { in_secs: 10 }));
    await step(3000);
    act(() => bridge.emit('vpn-reconnect', { in_secs: null }));
    await step(1);
    watch.disconnect();
    expect(announced).toEqual([
      'DISCONNECTED',
      'DISCONNECTEDReconnecting in 5 s',
      'DISCONNECTEDReconnecting in 10 s',
      'DISCONNECTED',
    ]);
    // The countdown itself stays readable, outside the announcing region.
    expect(region.contains(document.querySelector('.reconnect-text'))).toBe(false);
  });
});
