import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { App } from '../../ui/src/App';
import type { VpnStatus } from '../../ui/src/bridge';
import { ConnectPage } from '../../ui/src/pages/ConnectPage';
import { KEY_LOOKUP_DELAY_MS } from '../../ui/src/pages/ConnectPage';
import { advance, deferred, installBridge, manualFrames, running, settle, stopped, type Deferred, type FakeBridge } from './fakeBridge';

const q = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const input = (placeholderOrLabel: string): HTMLInputElement => {
  const byPlaceholder = document.querySelector<HTMLInputElement>(`input[placeholder="${placeholderOrLabel}"]`);
  if (byPlaceholder) return byPlaceholder;
  const group = Array.from(document.querySelectorAll('.form-group')).find(
    (g) => g.querySelector('label')?.textContent === placeholderOrLabel,
  );
  return group!.querySelector('input')!;
};
const type = (field: HTMLInputElement, value: string) => fireEvent.input(field, { target: { value } });
// The page's own button: inside the root view a navigation item may have the same name.
const button = (text: string) =>
  screen.getAllByRole('button', { name: text }).find((b) => !b.classList.contains('nav-btn')) as HTMLButtonElement;
const tab = (text: string) => screen.getByRole('radio', { name: text }) as HTMLButtonElement;
const SERVER = '192.168.1.1:51820';
const KEY = 'tarno-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx';

/** Fills the client tab so that Connect is enabled. */
function fillClient() {
  type(input(SERVER), 's:1');
  type(input(KEY), 'k');
}

function renderPage(status: VpnStatus = stopped(), prepare: (bridge: FakeBridge) => void = () => undefined) {
  const bridge = installBridge();
  prepare(bridge);
  const onTabChange = vi.fn();
  const view = render(<ConnectPage status={status} onTabChange={onTabChange} />);
  const rerender = (next: VpnStatus) => view.rerender(<ConnectPage status={next} onTabChange={onTabChange} />);
  return { bridge, onTabChange, rerender };
}

describe('Connect page, idle view', () => {
  it('shows the client form with its defaults and placeholders', () => {
    renderPage();
    expect(q('.page-title')!.textContent).toBe('VPN Connection');
    expect(q('.page-subtitle')!.textContent).toBe('Configure and start the tunnel');
    expect(Array.from(document.querySelectorAll('.mode-tabs > button.mode-tab')).map((b) => [b.textContent, b.className])).toEqual([
      ['Client Mode', 'mode-tab active'],
      ['Server Mode', 'mode-tab'],
    ]);
    expect(Array.from(document.querySelectorAll('.form-group > label')).map((l) => l.textContent)).toEqual([
      'Server Address',
      'Auth Key',
    ]);
    expect(input(SERVER).value).toBe('');
    expect(input(SERVER).hasAttribute('class')).toBe(false);
    expect(input(KEY).className).toBe('mono');
    const toggle = q('label.toggle-row')!;
    expect(toggle.querySelector('.toggle-wrap > input[type=checkbox] + span.toggle-slider')).not.toBeNull();
    expect(toggle.querySelector('.toggle-label')!.textContent).toBe('Route all traffic through VPN');
    expect(toggle.querySelector('.toggle-hint')!.textContent).toBe('Browser, apps, everything goes via AWS');
    expect(button('Connect').className).toBe('btn btn-primary');
    expect(q('.error-msg')).toBeNull();
  });

  it('shows the server form with its defaults', () => {
    renderPage();
    fireEvent.click(tab('Server Mode'));
    expect(q('.mode-tab.active')!.textContent).toBe('Server Mode');
    const fields = Array.from(document.querySelectorAll('.form-group')).map((g) => {
      const field = g.querySelector('input')!;
      return [g.querySelector('label')!.textContent, field.value, field.className, field.getAttribute('placeholder')];
    });
    expect(fields).toEqual([
      ['Listen Address', '0.0.0.0:51820', 'mono', null],
      ['TUN Interface IP', '10.0.0.1', 'mono', null],
      ['Keys File Path', '/etc/tarno/keys.txt', 'mono', null],
    ]);
    expect(q('.toggle-label')!.textContent).toBe('Enable NAT (internet access for clients)');
    expect(q('.toggle-hint')!.textContent).toBe("Masquerades client traffic as this server's IP");
  });

  it.each([
    ['both empty', '', '', false],
    ['server only', '1.2.3.4:51820', '', false],
    ['key only', '', 'tarno-abc', false],
    ['key of spaces', '1.2.3.4:51820', '   ', false],
    ['server of spaces', ' \t ', 'tarno-abc', false],
    ['both filled', '1.2.3.4:51820', 'tarno-abc', true],
    ['spaces around both', '  1.2.3.4:51820 ', ' tarno-abc ', true],
  ])('client tab, %s: Connect enabled = %s', (_name, server, key, enabled) => {
    renderPage();
    type(input(SERVER), server);
    type(input(KEY), key);
    expect(button('Connect').disabled).toBe(!enabled);
  });

  it('sends client fields untrimmed with the toggle as a boolean', async () => {
    const { bridge } = renderPage();
    type(input(SERVER), '  vpn.example:51820 ');
    type(input(KEY), ' tarno-abc');
    fireEvent.click(q('.toggle-wrap input')!);
    fireEvent.click(button('Connect'));
    await settle();
    expect(bridge.calls.filter((c) => c.command.startsWith('st'))).toEqual([
      { command: 'start_client', args: { server: '  vpn.example:51820 ', authKey: ' tarno-abc', fullTunnel: true } },
    ]);
  });

  it('enables Connect on the server tab with every field emptied and sends the empty texts', async () => {
    const { bridge } = renderPage();
    fireEvent.click(tab('Server Mode'));
    for (const label of ['Listen Address', 'TUN Interface IP', 'Keys File Path']) type(input(label), '');
    expect(button('Connect').disabled).toBe(false);
    fireEvent.click(button('Connect'));
    await settle();
    expect(bridge.callsOf('start_server')).toEqual([{ listen: '', tunIp: '', keysFile: '', nat: false }]);
  });

  it('sends the server defaults and the NAT toggle', async () => {
    const { bridge } = renderPage();
    fireEvent.click(tab('Server Mode'));
    fireEvent.click(q('.toggle-wrap input')!);
    fireEvent.click(button('Connect'));
    await settle();
    expect(bridge.callsOf('start_server')).toEqual([
      { listen: '0.0.0.0:51820', tunIp: '10.0.0.1', keysFile: '/etc/tarno/keys.txt', nat: true },
    ]);
  });

  it('keeps what was typed in both tabs when switching', () => {
    renderPage();
    type(input(SERVER), 'a:1');
    type(input(KEY), 'k');
    fireEvent.click(q('.toggle-wrap input')!);
    fireEvent.click(tab('Server Mode'));
    type(input('TUN Interface IP'), '10.9.9.9');
    fireEvent.click(tab('Client Mode'));
    expect([input(SERVER).value, input(KEY).value, (q('.toggle-wrap input') as HTMLInputElement).checked]).toEqual([
      'a:1',
      'k',
      true,
    ]);
    fireEvent.click(tab('Server Mode'));
    expect(input('TUN Interface IP').value).toBe('10.9.9.9');
  });

  it('shows Starting… while the call runs and switches to Status on success', async () => {
    const { bridge, onTabChange } = renderPage();
    const start = deferred();
    bridge.reply('start_client', () => start.promise);
    fillClient();
    fireEvent.click(button('Connect'));
    await settle();
    const busy = button('Starting\u2026');
    expect(busy.disabled).toBe(true);
    fireEvent.click(busy);
    expect(bridge.callsOf('start_client')).toHaveLength(1);
    expect(onTabChange).not.toHaveBeenCalled();
    start.resolve(null);
    await settle();
    expect(onTabChange).toHaveBeenCalledWith('status');
  });

  it('shows the error text exactly, keeps the form, and clears it on the next Connect', async () => {
    const { bridge, onTabChange } = renderPage();
    const message = 'Failed to start tarno (/usr/bin/tarno): No such file or directory (os error 2)';
    bridge.reply('start_client', () => {
      throw message;
    });
    fillClient();
    fireEvent.click(button('Connect'));
    await settle();
    const box = q('div.error-msg')!;
    expect(box.textContent).toBe(message);
    // Between the form card and the button.
    expect(box.previousElementSibling!.className).toBe('card');
    expect(box.nextElementSibling).toBe(button('Connect'));
    expect(button('Connect').disabled).toBe(false);
    expect(input(SERVER).value).toBe('s:1');
    expect(onTabChange).not.toHaveBeenCalled();

    const second = deferred();
    bridge.reply('start_client', () => second.promise);
    fireEvent.click(button('Connect'));
    await settle();
    expect(q('.error-msg')).toBeNull();
    second.reject('VPN is already running');
    await settle();
    expect(q('.error-msg')!.textContent).toBe('VPN is already running');
  });

  it('keeps the error text when switching tabs', async () => {
    const { bridge } = renderPage();
    bridge.reply('start_server', () => {
      throw 'boom';
    });
    fireEvent.click(tab('Server Mode'));
    fireEvent.click(button('Connect'));
    await settle();
    fireEvent.click(tab('Client Mode'));
    expect(q('.error-msg')!.textContent).toBe('boom');
  });
});

describe('Connect page, the auth key field', () => {
  /** The field's type, and the button's accessible name and visible text. */
  const shown = () => {
    const toggle = input(KEY).parentElement!.querySelector('button')!;
    return [input(KEY).type, toggle.getAttribute('aria-label'), toggle.textContent];
  };
  const MASKED = ['password', 'Show the auth key', 'Show'];
  const VISIBLE = ['text', 'Hide the auth key', 'Hide'];

  it('is a password field that the button beside it shows and hides, the key unchanged', async () => {
    const { bridge } = renderPage();
    expect(input(KEY).getAttribute('autocomplete')).toBe('off');
    const steps: [() => void, string[]][] = [
      [() => type(input(KEY), 'tarno-secret'), MASKED],
      [() => fireEvent.click(button('Show the auth key')), VISIBLE],
      [() => type(input(KEY), 'tarno-secret2'), VISIBLE],
      [() => fireEvent.click(button('Hide the auth key')), MASKED],
    ];
    expect(shown()).toEqual(MASKED);
    for (const [act, expected] of steps) {
      act();
      expect(shown()).toEqual(expected);
    }
    expect(input(KEY).value).toBe('tarno-secret2');
    // The button is no submit: it starts nothing.
    expect(input(KEY).parentElement!.querySelector('button')!.type).toBe('button');
    expect(bridge.callsOf('start_client')).toEqual([]);
    type(input(SERVER), 's:1');
    fireEvent.click(button('Connect'));
    await settle();
    expect(bridge.callsOf('start_client')).toEqual([{ server: 's:1', authKey: 'tarno-secret2', fullTunnel: false }]);
  });

  it('keeps its choice across the mode tabs', () => {
    renderPage();
    type(input(KEY), 'tarno-secret');
    fireEvent.click(button('Show the auth key'));
    fireEvent.click(tab('Server Mode'));
    expect(document.querySelector('input[type=password]')).toBeNull();
    fireEvent.click(tab('Client Mode'));
    expect(shown()).toEqual(VISIBLE);
    expect(input(KEY).value).toBe('tarno-secret');
  });
});

describe('Connect page, running view', () => {
  it('shows the mode and a Disconnect button', () => {
    renderPage(running('server'));
    expect(q('.page-subtitle')!.textContent).toBe('Tunnel is active');
    const info = q('.card > .running-info')!;
    expect(info.firstElementChild!.className).toBe('running-dot');
    const text = info.querySelector('span')!;
    expect(text.textContent).toBe('Connected as server. Disconnect to change settings.');
    expect(text.querySelector('strong')!.textContent).toBe('server');
    expect(button('Disconnect').className).toBe('btn btn-danger');
    expect(q('.mode-tabs')).toBeNull();
  });

  it('disconnects with an empty argument object and stays on the page', async () => {
    const { bridge, onTabChange, rerender } = renderPage(running('client'));
    const stop = deferred();
    bridge.reply('stop_vpn', () => stop.promise);
    fireEvent.click(button('Disconnect'));
    await settle();
    expect(button('Disconnecting\u2026').disabled).toBe(true);
    expect(bridge.callsOf('stop_vpn')).toEqual([{}]);
    stop.resolve(null);
    await settle();
    expect(button('Disconnect').disabled).toBe(false);
    expect(onTabChange).not.toHaveBeenCalled();
    rerender(stopped());
    expect(button('Connect')).toBeTruthy();
  });

  it('shows a failed stop above the button and clears it on the next Disconnect', async () => {
    const { bridge } = renderPage(running('client'));
    bridge.reply('stop_vpn', () => {
      throw 'poisoned lock: another task failed inside';
    });
    fireEvent.click(button('Disconnect'));
    await settle();
    const box = q('.error-msg')!;
    expect(box.textContent).toBe('poisoned lock: another task failed inside');
    expect(box.style.marginBottom).toBe('12px');
    expect(box.nextElementSibling).toBe(button('Disconnect'));
    bridge.reply('stop_vpn', () => new Promise(() => undefined));
    fireEvent.click(button('Disconnect'));
    await settle();
    expect(q('.error-msg')).toBeNull();
  });

  it('carries a failed stop into the idle view, where the box has no margin of its own', async () => {
    const { bridge, rerender } = renderPage(running('client'));
    bridge.reply('stop_vpn', () => {
      throw 'No such process (os error 3)';
    });
    fireEvent.click(button('Disconnect'));
    await settle();
    rerender(stopped());
    const box = q('.error-msg')!;
    expect(box.textContent).toBe('No such process (os error 3)');
    expect(box.hasAttribute('style')).toBe(false);
    expect(box.nextElementSibling).toBe(button('Connect'));
  });

  it('keeps the typed form while the view follows the status', () => {
    const { rerender } = renderPage();
    type(input(SERVER), 'kept:1');
    rerender(running('client'));
    expect(q('.running-info')).not.toBeNull();
    rerender(stopped());
    expect(input(SERVER).value).toBe('kept:1');
  });
});

describe('Connect page, busy label', () => {
  // The status event that flips the view arrives before the call's reply.
  it.each([
    ['Connect', stopped(), running('client'), 'start_client', 'Starting\u2026'],
    ['Disconnect', running('client'), stopped(), 'stop_vpn', 'Disconnecting\u2026'],
  ])('after %s names its action while the other view shows', async (action, before, after, command, label) => {
    const { bridge, rerender } = renderPage(before);
    const call = deferred();
    bridge.reply(command, () => call.promise);
    if (action === 'Connect') {
      fillClient();
    }
    fireEvent.click(button(action));
    await settle();
    rerender(after);
    const busy = button(label);
    expect(busy.disabled).toBe(true);
    expect(busy.className).toBe(after.running ? 'btn btn-danger' : 'btn btn-primary');
    call.resolve(null);
    await settle();
    expect(screen.queryByRole('button', { name: label })).toBeNull();
    expect(button(after.running ? 'Disconnect' : 'Connect').className).toBe(busy.className);
  });
});

describe('Connect page inside the root view', () => {
  async function openInRootView() {
    const bridge = installBridge();
    manualFrames();
    render(<App />);
    await settle();
    fireEvent.click(screen.getByText('Connect', { selector: '.nav-btn' }));
    return bridge;
  }

  it('after a successful start shows Status, and back on Connect the running view', async () => {
    const bridge = await openInRootView();
    bridge.reply('start_client', () => {
      bridge.emit('vpn-status', running('client'));
      return null;
    });
    fillClient();
    fireEvent.click(button('Connect'));
    await settle();
    expect(q('.page-title')!.textContent).toBe('Connection Status');
    expect(q('.hero-label')!.textContent).toBe('CONNECTED');
    fireEvent.click(screen.getByText('Connect', { selector: '.nav-btn' }));
    expect(q('.running-info strong')!.textContent).toBe('client');
  });

  it('switches to Status after a start that finishes once the user has left the page', async () => {
    const bridge = await openInRootView();
    const start = deferred();
    bridge.reply('start_client', () => start.promise);
    fillClient();
    fireEvent.click(button('Connect'));
    fireEvent.click(screen.getByText('Keys', { selector: '.nav-btn' }));
    expect(q('.page-title')!.textContent).toBe('Key Management');
    await act(async () => start.resolve(null));
    await settle();
    expect(q('.page-title')!.textContent).toBe('Connection Status');
  });
});

describe('Connect page with a remembered connection', () => {
  it('opens filled with the remembered fields and the kept auth key of that server', async () => {
    const bridge = installBridge();
    bridge.reply('get_connection', () => ({
      mode: 'client',
      server: 'vpn.example:51820',
      fullTunnel: true,
      listen: '[::]:1',
      tunIp: '10.9.0.1',
      keysFile: '/srv/keys',
      nat: true,
    }));
    bridge.reply('get_auth_key', (args) => (args.server === 'vpn.example:51820' ? 'tarno-kept' : null));
    render(<ConnectPage status={stopped()} onTabChange={() => undefined} />);
    await settle();
    expect(input(SERVER).value).toBe('vpn.example:51820');
    expect(input(KEY).value).toBe('tarno-kept');
    // A key from the keyring is never shown unless asked.
    expect(input(KEY).type).toBe('password');
    expect(button('Show the auth key').getAttribute('aria-controls')).toBe(input(KEY).id);
    expect((q('.toggle-wrap input') as HTMLInputElement).checked).toBe(true);
    fireEvent.click(tab('Server Mode'));
    expect(input('Listen Address').value).toBe('[::]:1');
    expect(input('Keys File Path').value).toBe('/srv/keys');
  });

  it('counts down a reconnection and offers Disconnect to end it', async () => {
    vi.useFakeTimers();
    const bridge = installBridge();
    bridge.reply('get_reconnect', () => ({ in_secs: 4 }));
    render(<ConnectPage status={stopped()} onTabChange={() => undefined} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(q('.reconnect-text')!.textContent).toBe('Reconnecting in 4 s');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(q('.reconnect-text')!.textContent).toBe('Reconnecting in 2 s');
    fireEvent.click(button('Disconnect'));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(bridge.callsOf('stop_vpn')).toHaveLength(1);
    bridge.emit('vpn-reconnect', { in_secs: null });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(q('.reconnect-text')).toBeNull();
    vi.useRealTimers();
  });

  it('shows why the connection failed until the backend says it is over', async () => {
    const failed = 'Reconnection stopped after 5 failed tries: error: auth key rejected';
    const bridge = installBridge();
    bridge.reply('get_reconnect', () => ({ in_secs: null, failure: failed }));
    render(<ConnectPage status={stopped()} onTabChange={() => undefined} />);
    await settle();
    expect(q('.connection-failure')!.textContent).toBe(failed);
    expect(q('.connection-failure')!.getAttribute('role')).toBe('alert');
    // The next Connect or a Disconnect ends it.
    bridge.emit('vpn-reconnect', { in_secs: null, failure: null });
    await settle();
    expect(q('.connection-failure')).toBeNull();
  });

  it('never lets the first answer override a later event', async () => {
    const bridge = installBridge();
    const answer = deferred<unknown>();
    bridge.reply('get_reconnect', () => answer.promise);
    render(<ConnectPage status={stopped()} onTabChange={() => undefined} />);
    await settle();
    bridge.emit('vpn-reconnect', { in_secs: null, failure: 'Connect at start failed: gone' });
    answer.resolve({ in_secs: null, failure: null });
    await settle();
    expect(q('.connection-failure')!.textContent).toBe('Connect at start failed: gone');
  });
});

describe('Connect page, replies that arrive late', () => {
  const REMEMBERED = {
    mode: 'server',
    server: 'vpn.example:51820',
    fullTunnel: true,
    listen: '[::]:1',
    tunIp: '10.9.0.1',
    keysFile: '/srv/keys',
    nat: true,
  } as const;
  const checkbox = () => q('.toggle-wrap input') as HTMLInputElement;

  /** The page with get_connection and get_auth_key held until the test lets them go. */
  function renderHeld() {
    const connection = deferred<unknown>();
    const keys: { server: unknown; reply: Deferred<unknown> }[] = [];
    const page = renderPage(stopped(), (bridge) => {
      bridge.reply('get_connection', () => connection.promise);
      bridge.reply('get_auth_key', (args) => {
        const reply = deferred<unknown>();
        keys.push({ server: args.server, reply });
        return reply.promise;
      });
    });
    return { ...page, connection, keys };
  }

  /** What both tabs show, the chosen tab first. */
  function fields() {
    const chosen = q('.mode-tab.active')!.textContent;
    fireEvent.click(tab('Client Mode'));
    const client = [input(SERVER).value, input(KEY).value, checkbox().checked];
    fireEvent.click(tab('Server Mode'));
    const server = [input('Listen Address').value, input('TUN Interface IP').value, input('Keys File Path').value, checkbox().checked];
    fireEvent.click(tab(chosen!));
    return { chosen, client, server };
  }

  it.each<[string, () => void, ReturnType<typeof fields>]>([
    ['untouched: everything is filled', () => undefined, {
      chosen: 'Server Mode',
      client: ['vpn.example:51820', '', true],
      server: ['[::]:1', '10.9.0.1', '/srv/keys', true],
    }],
    ['the client tab chosen and its fields typed: only the server tab is filled', () => {
      fireEvent.click(tab('Client Mode'));
      type(input(SERVER), 'mine:1');
      fireEvent.click(checkbox());
      fireEvent.click(checkbox());
    }, {
      chosen: 'Client Mode',
      client: ['mine:1', '', false],
      server: ['[::]:1', '10.9.0.1', '/srv/keys', true],
    }],
    ['only a client field typed, the tab never chosen: the tab stays', () => {
      type(input(SERVER), 'mine:1');
    }, {
      chosen: 'Client Mode',
      client: ['mine:1', '', true],
      server: ['[::]:1', '10.9.0.1', '/srv/keys', true],
    }],
    ['the server tab edited: the client tab is filled, edits stay', () => {
      fireEvent.click(tab('Server Mode'));
      type(input('Listen Address'), '0.0.0.0:9');
      type(input('Keys File Path'), '');
    }, {
      chosen: 'Server Mode',
      client: ['vpn.example:51820', '', true],
      server: ['0.0.0.0:9', '10.9.0.1', '', true],
    }],
  ])('a late remembered connection, %s', async (_, userEdits, expected) => {
    const { connection } = renderHeld();
    await settle();
    userEdits();
    connection.resolve(REMEMBERED);
    await settle();
    expect(fields()).toEqual(expected);
  });

  it.each<[string, () => void, string, string]>([
    ['is filled while the server field holds its server', () => undefined, 'vpn.example:51820', 'tarno-kept'],
    ['is dropped once the user has typed another server', () => type(input(SERVER), 'other:51820'), 'other:51820', ''],
    ['is dropped once the user has emptied the server field', () => type(input(SERVER), ''), '', ''],
    ['is filled when the user typed the server back', () => {
      type(input(SERVER), 'other:51820');
      type(input(SERVER), 'vpn.example:51820');
    }, 'vpn.example:51820', 'tarno-kept'],
    ['never replaces a key the user typed', () => type(input(KEY), 'tarno-typed'), 'vpn.example:51820', 'tarno-typed'],
  ])('a remembered auth key that comes late %s', async (_, userEdits, server, key) => {
    const { bridge, connection, keys } = renderHeld();
    connection.resolve({ ...REMEMBERED, mode: 'client' });
    await settle();
    expect(keys.map((k) => k.server)).toEqual(['vpn.example:51820']);
    userEdits();
    keys[0]!.reply.resolve('tarno-kept');
    await settle();
    expect([input(SERVER).value, input(KEY).value]).toEqual([server, key]);
    // Connect sends what the fields show: never the key to another server.
    if (server !== '' && key !== '') {
      fireEvent.click(button('Connect'));
      await settle();
      expect(bridge.callsOf('start_client')).toEqual([{ server, authKey: key, fullTunnel: true }]);
    }
  });

  it('does not look up a key for a server the user replaced before the connection came', async () => {
    const { connection, keys } = renderHeld();
    type(input(SERVER), 'mine:1');
    connection.resolve({ ...REMEMBERED, mode: 'client' });
    await settle();
    expect(keys).toEqual([]);
    expect(input(SERVER).value).toBe('mine:1');
  });

  it('masks a kept key that comes after the user showed the empty field', async () => {
    const { connection, keys } = renderHeld();
    connection.resolve({ ...REMEMBERED, mode: 'client' });
    await settle();
    fireEvent.click(button('Show the auth key'));
    expect(input(KEY).type).toBe('text');
    keys[0]!.reply.resolve('tarno-kept');
    await settle();
    expect([input(KEY).value, input(KEY).type]).toEqual(['tarno-kept', 'password']);
    fireEvent.click(button('Show the auth key'));
    expect([input(KEY).value, input(KEY).type]).toEqual(['tarno-kept', 'text']);
  });

  it('fills nothing after the page is left', async () => {
    const { connection, keys } = renderHeld();
    connection.resolve({ ...REMEMBERED, mode: 'client' });
    await settle();
    cleanup();
    keys[0]!.reply.resolve('tarno-kept');
    await settle();
    expect(document.querySelector('input')).toBeNull();
  });
});

describe('Connect page, a filled key belongs to its server', () => {
  const KEPT: Record<string, string> = { 'a.example:1': 'tarno-key-of-a', 'b.example:1': 'tarno-key-of-b' };

  async function openWithB() {
    vi.useFakeTimers();
    const page = renderPage(stopped(), (bridge) => {
      bridge.reply('get_connection', () => ({
        mode: 'client', server: 'b.example:1', fullTunnel: false, listen: '', tunIp: '', keysFile: '', nat: false,
      }));
      bridge.reply('get_auth_key', (args) => KEPT[args.server as string] ?? null);
    });
    await advance(0);
    expect([input(SERVER).value, input(KEY).value]).toEqual(['b.example:1', 'tarno-key-of-b']);
    return page;
  }

  it.each<[string, string, string]>([
    ['a server with a kept key gets its own key', 'a.example:1', 'tarno-key-of-a'],
    ['a server without one gets an empty field', 'c.example:1', ''],
  ])('%s once the user stops typing', async (_, typed, expectedKey) => {
    try {
      const { bridge } = await openWithB();
      // Typed a character at a time: the filled key goes at the first change.
      for (let n = 1; n <= typed.length; n++) {
        type(input(SERVER), typed.slice(0, n));
        expect(input(KEY).value).toBe('');
        await advance(KEY_LOOKUP_DELAY_MS / 3);
      }
      await advance(KEY_LOOKUP_DELAY_MS);
      // One look-up for the server as it stands, none on the way.
      expect(bridge.callsOf('get_auth_key')).toEqual([{ server: 'b.example:1' }, { server: typed }]);
      expect(input(KEY).value).toBe(expectedKey);
      if (expectedKey === '') {
        expect(button('Connect').disabled).toBe(true);
        return;
      }
      fireEvent.click(button('Connect'));
      await advance(0);
      expect(bridge.callsOf('start_client')).toEqual([{ server: typed, authKey: expectedKey, fullTunnel: false }]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a key the user typed stays when the server changes, and no kept key replaces it', async () => {
    try {
      const { bridge } = await openWithB();
      type(input(KEY), 'tarno-typed');
      type(input(SERVER), 'a.example:1');
      await advance(KEY_LOOKUP_DELAY_MS * 2);
      expect(input(KEY).value).toBe('tarno-typed');
      expect(bridge.callsOf('get_auth_key')).toEqual([{ server: 'b.example:1' }]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a look-up answered after the server changed again fills nothing', async () => {
    try {
      vi.useFakeTimers();
      const replies: Deferred<unknown>[] = [];
      renderPage(stopped(), (bridge) => {
        bridge.reply('get_auth_key', () => {
          const reply = deferred<unknown>();
          replies.push(reply);
          return reply.promise;
        });
      });
      type(input(SERVER), 'a.example:1');
      await advance(KEY_LOOKUP_DELAY_MS);
      type(input(SERVER), 'c.example:1');
      replies[0]!.resolve('tarno-key-of-a');
      await advance(0);
      expect(input(KEY).value).toBe('');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('Connect page, Enter', () => {
  it.each<[string, () => void, string]>([
    ['in the client form connects the client', () => {
      type(input(SERVER), 's:1');
      type(input(KEY), 'k');
    }, 'start_client'],
    ['in the server form connects the server', () => fireEvent.click(tab('Server Mode')), 'start_server'],
  ])('%s', async (_, fill, command) => {
    const { bridge } = renderPage();
    fill();
    const field = document.querySelector<HTMLInputElement>('.card input[type=text]')!;
    fireEvent.keyDown(field, { key: 'Enter' });
    await settle();
    expect(bridge.calls.filter((c) => c.command.startsWith('start_')).map((c) => c.command)).toEqual([command]);
  });

  it('does nothing while Connect is disabled, nor on a switch', async () => {
    const { bridge } = renderPage();
    type(input(SERVER), 's:1');
    fireEvent.keyDown(input(SERVER), { key: 'Enter' });
    type(input(KEY), 'k');
    fireEvent.keyDown(q('.toggle-wrap input')!, { key: 'Enter' });
    await settle();
    expect(bridge.callsOf('start_client')).toEqual([]);
  });
});

describe('Connect page, a core that ended at once', () => {
  it('shows why in the idle view, and nothing once a start cleared it', () => {
    const why = 'The core ended after 0 s (exit status 1): error: authentication failed: unknown auth key';
    const { rerender } = renderPage({ ...stopped(), early_end: why });
    expect(q('.early-end')!.textContent).toBe(why);
    expect(q('.early-end')!.getAttribute('role')).toBe('alert');
    rerender(running('client'));
    expect(q('.early-end')).toBeNull();
    rerender(stopped());
    expect(q('.early-end')).toBeNull();
  });
});
