import { act, fireEvent, render, screen, within } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { App } from '../../ui/src/App';
import { ConnectPage } from '../../ui/src/pages/ConnectPage';
import { FeaturesPage } from '../../ui/src/pages/FeaturesPage';
import { KeysPage } from '../../ui/src/pages/KeysPage';
import { installBridge, manualFrames, running, settle, stopped } from './fakeBridge';

const noop = () => undefined;

describe('fields are labelled', () => {
  it.each([
    ['Connect, client tab', () => render(<ConnectPage status={stopped()} onTabChange={noop} />), null, [
      'Server Address',
      'Auth Key',
      /Route all traffic through VPN/,
    ]],
    ['Connect, server tab', () => render(<ConnectPage status={stopped()} onTabChange={noop} />), 'Server Mode', [
      'Listen Address',
      'TUN Interface IP',
      'Keys File Path',
      /Enable NAT/,
    ]],
    ['Keys', () => render(<KeysPage />), null, ['Keys File', 'Generate New Key']],
  ] as const)('%s', (_, draw, tab, labels) => {
    installBridge();
    draw();
    if (tab) fireEvent.click(screen.getByRole('radio', { name: tab }));
    const fields = labels.map((l) => screen.getByLabelText(l));
    expect(fields.every((f) => f.tagName === 'INPUT')).toBe(true);
    // Every field of the page, none left out.
    expect(new Set(fields)).toEqual(new Set(document.querySelectorAll('input')));
  });

  it('flips a toggle with Enter as with Space', () => {
    installBridge();
    render(<ConnectPage status={stopped()} onTabChange={noop} />);
    const toggle = screen.getByRole('checkbox') as HTMLInputElement;
    fireEvent.keyDown(toggle, { key: 'Enter' });
    expect((screen.getByRole('checkbox') as HTMLInputElement).checked).toBe(true);
    fireEvent.keyDown(toggle, { key: 'Enter' });
    expect((screen.getByRole('checkbox') as HTMLInputElement).checked).toBe(false);
  });

  it('offers the mode tabs as a radio group, chosen by the arrow keys', () => {
    installBridge();
    render(<ConnectPage status={stopped()} onTabChange={noop} />);
    const group = screen.getByRole('radiogroup', { name: 'Mode' });
    const radios = within(group).getAllByRole('radio') as HTMLButtonElement[];
    // Tab reaches the chosen one only; the arrows choose and move the focus.
    const state = () => radios.map((r) => [r.textContent, r.getAttribute('aria-checked'), r.tabIndex]);
    expect(state()).toEqual([
      ['Client Mode', 'true', 0],
      ['Server Mode', 'false', -1],
    ]);
    radios[0]!.focus();
    for (const [key, chosen] of [
      ['ArrowRight', 1],
      ['ArrowRight', 0],
      ['ArrowLeft', 1],
      ['ArrowUp', 0],
      ['ArrowDown', 1],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(state().map(([, checked]) => checked)).toEqual(radios.map((_, i) => String(i === chosen)));
      expect(document.activeElement).toBe(radios[chosen]);
    }
    expect(screen.getByLabelText('Listen Address')).toBeTruthy();
    fireEvent.click(radios[0]!);
    expect(screen.getByLabelText('Server Address')).toBeTruthy();
  });
});

describe('error boxes are alerts', () => {
  it('on the Connect page, in both views', async () => {
    const bridge = installBridge();
    bridge.reply('start_server', () => {
      throw 'start failed';
    });
    bridge.reply('stop_vpn', () => {
      throw 'stop failed';
    });
    const view = render(<ConnectPage status={stopped()} onTabChange={noop} />);
    fireEvent.click(screen.getByRole('radio', { name: 'Server Mode' }));
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('start failed');
    view.rerender(<ConnectPage status={running('server')} onTabChange={noop} />);
    fireEvent.click(screen.getByRole('button', { name: 'Disconnect' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('stop failed');
  });

  it('on the Keys page', async () => {
    const bridge = installBridge();
    bridge.reply('list_keys', () => {
      throw 'Cannot read /x: No such file or directory (os error 2)';
    });
    render(<KeysPage />);
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Load' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Cannot read /x: No such file or directory (os error 2)');
  });
});

describe('the shell for assistive technology', () => {
  it('marks the shown page current, names the status dot and hides the glyphs', async () => {
    const bridge = installBridge();
    manualFrames();
    render(<App />);
    await settle();
    const nav = screen.getByRole('navigation');
    const current = () => within(nav).getAllByRole('button').filter((b) => b.getAttribute('aria-current') === 'page');
    // Named by the label alone: the glyph is hidden.
    expect(current().map((b) => b.textContent)).toEqual(['\u25C9Status']);
    expect(within(nav).getByRole('button', { name: 'Status' })).toBe(current()[0]);
    fireEvent.click(within(nav).getByRole('button', { name: 'Keys' }));
    expect(current()).toEqual([within(nav).getByRole('button', { name: 'Keys' })]);
    for (const glyph of document.querySelectorAll('.nav-icon, .logo-icon'))
      expect(glyph.getAttribute('aria-hidden')).toBe('true');

    expect(screen.getByRole('img', { name: 'VPN disconnected' })).toBe(document.querySelector('.status-dot'));
    act(() => bridge.emit('vpn-status', running()));
    expect(screen.getByRole('img', { name: 'VPN connected' })).toBe(document.querySelector('.status-dot'));

    // The content area can take the focus, to be scrolled by keys.
    expect(screen.getByRole('main').tabIndex).toBe(0);
  });

  it('announces the status text as a live status region', async () => {
    const bridge = installBridge();
    manualFrames();
    render(<App />);
    await settle();
    const region = screen.getByRole('status');
    expect(region.getAttribute('aria-atomic')).toBe('true');
    expect(region.textContent).toBe('DISCONNECTED');
    act(() => bridge.emit('vpn-status', running('client')));
    expect(screen.getByRole('status')).toBe(region);
    expect(region.textContent).toBe('CONNECTEDrunning as client');
  });

  it('shows the log as a focusable log region', async () => {
    installBridge();
    manualFrames();
    render(<App />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Logs' }));
    const log = screen.getByRole('log', { name: 'VPN Logs' });
    expect(log.classList.contains('log-output')).toBe(true);
    expect(log.tabIndex).toBe(0);
  });

  it('hides the Features page glyphs', () => {
    render(<FeaturesPage />);
    const glyphs = document.querySelectorAll('.feature-icon, .feature-check');
    expect(glyphs.length).toBe(20);
    for (const g of glyphs) expect(g.getAttribute('aria-hidden')).toBe('true');
  });
});
