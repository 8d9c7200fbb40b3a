import { act, fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { readProjectVersion } from '../../ui/projectVersion.ts';
import { App } from '../../ui/src/App';
import { LOG_LINES } from '../../ui/src/limits';
import { LOG_DRAW_INTERVAL_MS } from '../../ui/src/logDrawPacer';
import { padLineNumber } from '../../ui/src/logFormat';
import { advance, deferred, installBridge, manualFrames, running, settle, stopped } from './fakeBridge';

function renderApp() {
  const bridge = installBridge();
  const frames = manualFrames();
  const view = render(<App />);
  return { bridge, frames, ...view };
}

// The version's one home is project(VERSION) in CMakeLists.txt.
const projectVersion = readProjectVersion();

const q = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const qa = (sel: string) => Array.from(document.querySelectorAll<HTMLElement>(sel));
const nav = (label: string) => qa('.nav-btn').find((b) => b.textContent?.includes(label))!;
const badge = () => nav('Logs').querySelector('.log-badge')?.textContent ?? null;

function emitLines(bridge: ReturnType<typeof installBridge>, from: number, to: number) {
  for (let i = from; i <= to; i++) bridge.emit('vpn-log', `[OUT] line ${i}`);
}

describe('shell', () => {
  it('builds the sidebar and opens on the Status page', async () => {
    renderApp();
    await settle();
    const layout = q('div.app-layout')!;
    expect(layout.children).toHaveLength(2);
    const [aside, main] = Array.from(layout.children);
    expect(aside!.tagName).toBe('ASIDE');
    expect(aside!.className).toBe('sidebar');
    expect(main!.tagName).toBe('MAIN');
    expect(main!.className).toBe('content');

    const logo = aside!.children[0]!;
    expect(logo.className).toBe('logo');
    expect(Array.from(logo.children).map((c) => [c.className, c.textContent])).toEqual([
      ['logo-icon', '\u25C8'],
      ['logo-text', 'tarno'],
      ['status-dot', ''],
    ]);

    expect(aside!.children[1]!.tagName).toBe('NAV');
    expect(qa('nav > button.nav-btn').map((b) => [b.querySelector('.nav-icon')!.textContent, b.textContent])).toEqual([
      ['\u25C9', '\u25C9Status'],
      ['\u27F3', '\u27F3Connect'],
      ['\u2317', '\u2317Keys'],
      ['\u2261', '\u2261Logs'],
      ['\u2B21', '\u2B21Features'],
      ['\u2699', '\u2699Settings'],
    ]);
    expect(nav('Status').className).toBe('nav-btn active');

    const footer = aside!.children[2]!;
    expect(footer.className).toBe('sidebar-footer');
    expect(Array.from(footer.children).map((c) => [c.className, c.textContent])).toEqual([
      ['version', `tarno v${projectVersion}`],
      ['security-badge', 'ML-KEM-768 + X25519'],
    ]);

    expect(main!.children).toHaveLength(1);
    expect(screen.getByText('Connection Status')).toBeTruthy();
    expect(q('.hero-label')!.textContent).toBe('DISCONNECTED');
  });

  it('shows the stopped look before the first reply arrives', () => {
    const bridge = installBridge();
    bridge.reply('get_status', () => new Promise(() => undefined));
    render(<App />);
    expect(q('.status-dot')!.className).toBe('status-dot');
    expect(q('.hero-label')!.textContent).toBe('DISCONNECTED');
  });
});

describe('status polling', () => {
  it('calls get_status at once and then every 2000 ms with an empty argument object', async () => {
    vi.useFakeTimers();
    const { bridge } = renderApp();
    expect(bridge.callsOf('get_status')).toEqual([{}]);
    await advance(1999);
    expect(bridge.callsOf('get_status')).toHaveLength(1);
    await advance(1);
    expect(bridge.callsOf('get_status')).toHaveLength(2);
    await advance(4000);
    expect(bridge.callsOf('get_status')).toHaveLength(4);
  });

  it('applies each reply and keeps the last status while calls fail', async () => {
    vi.useFakeTimers();
    const { bridge } = renderApp();
    bridge.reply('get_status', () => running('server', 5));
    await advance(2000);
    expect(q('.status-dot')!.className).toBe('status-dot active');
    expect(q('.hero-label')!.textContent).toBe('CONNECTED');

    bridge.reply('get_status', () => {
      throw 'poisoned lock: another task failed inside';
    });
    await advance(6000);
    expect(bridge.callsOf('get_status')).toHaveLength(5);
    expect(q('.status-dot')!.className).toBe('status-dot active');
    expect(document.body.textContent).not.toContain('poisoned');

    bridge.reply('get_status', () => running('server', 11));
    await advance(2000);
    expect(qa('.stat-value')[1]!.textContent).toBe('11s');
  });

  it('does not wait for a slow reply before the next tick', async () => {
    vi.useFakeTimers();
    const { bridge } = renderApp();
    const slow = deferred();
    bridge.reply('get_status', () => slow.promise);
    await advance(4000);
    expect(bridge.callsOf('get_status')).toHaveLength(3);
  });

  it('stops polling when the root view is removed', async () => {
    vi.useFakeTimers();
    const { bridge, unmount } = renderApp();
    unmount();
    await advance(10000);
    expect(bridge.callsOf('get_status')).toHaveLength(1);
  });

  it('shows why a core ended as soon as a stopped status says so, and drops it with the next start', async () => {
    const { bridge } = renderApp();
    await settle();
    const why = (line: string) => `The core ended after 0 s (exit status 1)${line}`;
    act(() => bridge.emit('vpn-status', running('client')));
    act(() => bridge.emit('vpn-status', { ...stopped(), early_end: why('') }));
    expect(q('.hero-label')!.textContent).toBe('DISCONNECTED');
    expect(q('.early-end')!.textContent).toBe(why(''));
    // The same stopped status completed with the core's last error line.
    act(() => bridge.emit('vpn-status', { ...stopped(), early_end: why(': error: refused') }));
    expect(q('.early-end')!.textContent).toBe(why(': error: refused'));
    act(() => bridge.emit('vpn-status', running('client')));
    expect(q('.early-end')).toBeNull();
  });
});

describe('vpn-status event', () => {
  it('turns the dot on and off at once, without a poll', async () => {
    const { bridge } = renderApp();
    await settle();
    act(() => bridge.emit('vpn-status', running('client')));
    expect(q('.status-dot')!.className).toBe('status-dot active');
    act(() => bridge.emit('vpn-status', stopped()));
    expect(q('.status-dot')!.className).toBe('status-dot');
    expect(bridge.callsOf('get_status')).toHaveLength(1);
  });
});

describe('subscriptions', () => {
  it('subscribes to both events and unsubscribes both on teardown', async () => {
    const { bridge, unmount } = renderApp();
    await settle();
    expect(bridge.listenerCount('vpn-status')).toBe(1);
    expect(bridge.listenerCount('vpn-log')).toBe(1);
    unmount();
    await settle();
    // The Status page shown follows a reconnection and the core's checks as well.
    expect(bridge.unsubscribed.sort()).toEqual(['core-check', 'vpn-log', 'vpn-reconnect', 'vpn-status']);
    expect(bridge.listenerCount('vpn-log')).toBe(0);
  });

  it('unsubscribes once a subscription completes after teardown', async () => {
    const bridge = installBridge();
    manualFrames();
    const gate = deferred<void>();
    const original = bridge.listen.bind(bridge);
    bridge.listen = async (event, handler) => {
      await gate.promise;
      return original(event, handler);
    };
    const { unmount } = render(<App />);
    unmount();
    await settle();
    expect(bridge.unsubscribed).toEqual([]);
    gate.resolve();
    await settle();
    expect(bridge.unsubscribed.sort()).toEqual(['core-check', 'vpn-log', 'vpn-reconnect', 'vpn-status']);
  });

  it('keeps polling when subscribing fails', async () => {
    vi.useFakeTimers();
    const bridge = installBridge();
    bridge.listen = () => Promise.reject('not allowed');
    render(<App />);
    bridge.reply('get_status', () => running('client'));
    await advance(2000);
    expect(q('.status-dot')!.className).toBe('status-dot active');
  });
});

describe('log badge', () => {
  it.each([
    [1, '1'],
    [LOG_LINES - 1, String(LOG_LINES - 1)],
    [LOG_LINES, `${LOG_LINES - 1}+`],
    [LOG_LINES + 1, `${LOG_LINES - 1}+`],
  ])('with %i lines received reads %s', async (n, text) => {
    const { bridge, frames } = renderApp();
    await settle();
    expect(badge()).toBeNull();
    emitLines(bridge, 1, n);
    frames.run();
    expect(badge()).toBe(text);
  });

  it('goes away after Clear and comes back with the next line', async () => {
    vi.useFakeTimers();
    const { bridge, frames } = renderApp();
    await settle();
    emitLines(bridge, 1, 3);
    frames.run();
    fireEvent.click(nav('Logs'));
    fireEvent.click(screen.getByText('Clear'));
    expect(badge()).toBeNull();
    expect(q('.log-badge')).toBeNull();
    bridge.emit('vpn-log', '[OUT] again');
    await advance(LOG_DRAW_INTERVAL_MS);
    frames.run();
    expect(badge()).toBe('1');
  });

  it('is placed after the label of the Logs item only', async () => {
    const { bridge, frames } = renderApp();
    await settle();
    bridge.emit('vpn-log', '[OUT] x');
    frames.run();
    const logs = nav('Logs');
    expect(Array.from(logs.childNodes).map((n) => n.textContent)).toEqual(['\u2261', 'Logs', '1']);
    expect(qa('.log-badge')).toHaveLength(1);
  });
});

describe('log flood', () => {
  it('keeps the newest lines of 100,000 up to the bound and draws them in one frame', async () => {
    vi.useFakeTimers();
    const { bridge, frames } = renderApp();
    await settle();
    fireEvent.click(nav('Logs'));
    emitLines(bridge, 1, 100_000);
    // One frame is scheduled for the whole burst, and nothing is drawn before it runs.
    expect(frames.pending).toBe(1);
    await settle();
    expect(qa('.log-output > .log-line')).toHaveLength(0);
    expect(badge()).toBeNull();
    frames.run();
    expect(frames.pending).toBe(0);

    const rows = qa('.log-output > .log-line');
    const first = 100_000 - LOG_LINES + 1;
    const middle = Math.floor(LOG_LINES / 2);
    expect(rows).toHaveLength(LOG_LINES);
    expect(rows[0]!.textContent).toBe(`${padLineNumber(1)}[OUT] line ${first}`);
    expect(rows[LOG_LINES - 1]!.textContent).toBe(`${padLineNumber(LOG_LINES)}[OUT] line 100000`);
    expect(rows[middle - 1]!.querySelector('.log-num')!.textContent).toBe(padLineNumber(middle));
    expect(q('.page-subtitle')!.textContent).toBe(`${LOG_LINES} lines captured`);
    expect(badge()).toBe(`${LOG_LINES - 1}+`);

    // The next line shifts every number down by one.
    bridge.emit('vpn-log', '[ERR] after');
    await advance(LOG_DRAW_INTERVAL_MS);
    frames.run();
    const after = qa('.log-output > .log-line');
    expect(after).toHaveLength(LOG_LINES);
    expect(after[0]!.textContent).toBe(`${padLineNumber(1)}[OUT] line ${first + 1}`);
    expect(after[LOG_LINES - 1]!.textContent).toBe(`${padLineNumber(LOG_LINES)}[ERR] after`);
    expect(after[LOG_LINES - 1]!.className).toBe('log-line log-err');
  });

  it('keeps collecting lines while another page is shown', async () => {
    const { bridge, frames } = renderApp();
    await settle();
    emitLines(bridge, 1, LOG_LINES + 500);
    frames.run();
    fireEvent.click(nav('Logs'));
    const rows = qa('.log-output > .log-line');
    expect(rows).toHaveLength(LOG_LINES);
    expect(rows[0]!.textContent).toBe(`${padLineNumber(1)}[OUT] line 501`);
  });
});

describe('navigation', () => {
  it('shows one page per item and marks the active one', async () => {
    renderApp();
    await settle();
    const titles: Record<string, string> = {
      Connect: 'VPN Connection',
      Keys: 'Key Management',
      Logs: 'VPN Logs',
      Features: 'Key Features',
      Settings: 'Settings',
      Status: 'Connection Status',
    };
    for (const [label, title] of Object.entries(titles)) {
      fireEvent.click(nav(label));
      expect(q('main.content')!.children).toHaveLength(1);
      expect(q('main.content .page-title')!.textContent).toBe(title);
      expect(qa('.nav-btn.active').map((b) => b.textContent)).toEqual([nav(label).textContent]);
    }
  });

  it('shows each page from its top, and keeps the place when the same item is clicked', async () => {
    renderApp();
    await settle();
    const content = q('main.content')!;
    fireEvent.click(nav('Keys'));
    content.scrollTop = 500;
    fireEvent.click(nav('Features'));
    expect(content.scrollTop).toBe(0);
    content.scrollTop = 300;
    fireEvent.click(nav('Features'));
    expect(content.scrollTop).toBe(300);
  });

  it('discards page state when leaving, keeps it when the same item is clicked', async () => {
    renderApp();
    await settle();
    fireEvent.click(nav('Connect'));
    const server = () => screen.getByPlaceholderText('192.168.1.1:51820') as HTMLInputElement;
    fireEvent.input(server(), { target: { value: '10.1.1.1:51820' } });
    fireEvent.click(nav('Connect'));
    expect(server().value).toBe('10.1.1.1:51820');

    fireEvent.click(nav('Keys'));
    fireEvent.click(nav('Connect'));
    expect(server().value).toBe('');
  });

  it('never disturbs a field being typed into while status and log lines stream in', async () => {
    const { bridge, frames } = renderApp();
    await settle();
    fireEvent.click(nav('Connect'));
    const input = screen.getByPlaceholderText('192.168.1.1:51820') as HTMLInputElement;
    input.focus();
    fireEvent.input(input, { target: { value: 'vpn.example:51820' } });
    input.setSelectionRange(3, 3);

    for (let round = 0; round < 5; round++) {
      emitLines(bridge, round * 100 + 1, round * 100 + 100);
      act(() => bridge.emit('vpn-status', stopped()));
      frames.run();
      await settle();
    }
    const now = screen.getByPlaceholderText('192.168.1.1:51820') as HTMLInputElement;
    expect(now).toBe(input);
    expect(now.value).toBe('vpn.example:51820');
    expect(now.selectionStart).toBe(3);
    expect(document.activeElement).toBe(input);
  });
});
