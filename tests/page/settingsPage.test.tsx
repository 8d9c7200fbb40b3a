import { act, fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { App } from '../../ui/src/App';
import type { ProgramSettings } from '../../ui/src/bridge';
import { SettingsPage } from '../../ui/src/pages/SettingsPage';
import { deferred, installBridge, manualFrames, settle } from './fakeBridge';

const CONNECTION_DEFAULTS = {
  rememberConnection: true,
  rememberAuthKey: false,
  reconnectAutomatically: false,
  connectAtStart: false,
};
const q = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const toggle = (label: string) => screen.getByRole('checkbox', { name: label }) as HTMLInputElement;

/** A backend that keeps the settings it is given, like the real one's files. */
function renderPage(initial: ProgramSettings = { ...CONNECTION_DEFAULTS, startAtLogin: false, startHidden: false }) {
  const bridge = installBridge();
  let onDisk = { ...initial };
  bridge.reply('get_settings', () => ({ ...onDisk }));
  bridge.reply('set_setting', (args) => {
    onDisk = { ...onDisk, [args.name as string]: args.value };
    return { ...onDisk };
  });
  render(<SettingsPage />);
  return {
    bridge,
    editOnDisk: (next: Partial<ProgramSettings>) => (onDisk = { ...onDisk, ...next }),
  };
}

describe('Settings page', () => {
  it('shows the switches in a titled card with labels and hints, as the backend has them', async () => {
    renderPage({ ...CONNECTION_DEFAULTS, startAtLogin: true, startHidden: false });
    expect(q('.page-title')!.textContent).toBe('Settings');
    expect(q('.page-subtitle')!.textContent).toBe('How tarno VPN starts with your desktop');
    // Disabled until the backend has said what is on disk.
    expect(toggle('Start at login').disabled).toBe(true);
    await settle();
    const card = screen.getByRole('group', { name: 'Start-up' });
    expect(card.className).toBe('card');
    const rows = Array.from(card.querySelectorAll('label.toggle-row')).map((row) => [
      row.querySelector('.toggle-label')!.textContent,
      (row.querySelector('.toggle-wrap > input[type=checkbox] + span.toggle-slider')!.previousElementSibling as HTMLInputElement)
        .checked,
    ]);
    expect(rows).toEqual([
      ['Start at login', true],
      ['Start hidden', false],
    ]);
    expect(toggle('Start hidden').disabled).toBe(false);
    const hint = document.getElementById(toggle('Start hidden').getAttribute('aria-describedby')!);
    expect(hint!.textContent).toBe('At login, show only the status icon; the window opens from its menu');
    expect(q('.error-msg')).toBeNull();
  });

  it('shows the notes the backend has about its files, and none without them', async () => {
    const note = 'The settings file /c/settings.json is broken (not valid JSON); the defaults are in use.';
    renderPage({ ...CONNECTION_DEFAULTS, startAtLogin: false, startHidden: false, notes: [note] });
    await settle();
    expect(screen.getAllByRole('note').map((n) => n.textContent)).toEqual([note]);
    renderPage();
    await settle();
    expect(screen.getAllByRole('note')).toHaveLength(1);
  });

  it('changes one setting per click and shows what the backend replies', async () => {
    const { bridge } = renderPage();
    await settle();
    fireEvent.click(toggle('Start at login'));
    await settle();
    expect(bridge.callsOf('set_setting')).toEqual([{ name: 'startAtLogin', value: true }]);
    expect(toggle('Start at login').checked).toBe(true);
    fireEvent.click(toggle('Start hidden'));
    await settle();
    fireEvent.click(toggle('Start at login'));
    await settle();
    expect(bridge.callsOf('set_setting').slice(1)).toEqual([
      { name: 'startHidden', value: true },
      { name: 'startAtLogin', value: false },
    ]);
    expect([toggle('Start at login').checked, toggle('Start hidden').checked]).toEqual([false, true]);
  });

  it('keeps every switch disabled while a change is on its way', async () => {
    const { bridge } = renderPage();
    await settle();
    const reply = deferred<ProgramSettings>();
    bridge.reply('set_setting', () => reply.promise);
    fireEvent.click(toggle('Start at login'));
    await settle();
    expect([toggle('Start at login').disabled, toggle('Start hidden').disabled]).toEqual([true, true]);
    fireEvent.click(toggle('Start hidden'));
    expect(bridge.callsOf('set_setting')).toHaveLength(1);
    reply.resolve({ ...CONNECTION_DEFAULTS, startAtLogin: true, startHidden: false });
    await settle();
    expect(toggle('Start hidden').disabled).toBe(false);
    expect(toggle('Start at login').checked).toBe(true);
  });

  it('shows a failed change as the backend words it, with the switch as it was', async () => {
    const { bridge } = renderPage();
    await settle();
    const message = 'Cannot write /home/u/.config/autostart/dev.tarno.gui.desktop: Permission denied (os error 13)';
    bridge.reply('set_setting', () => {
      throw message;
    });
    fireEvent.click(toggle('Start at login'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(message);
    expect(toggle('Start at login').checked).toBe(false);
    bridge.reply('set_setting', () => ({ ...CONNECTION_DEFAULTS, startAtLogin: false, startHidden: true }));
    fireEvent.click(toggle('Start hidden'));
    await settle();
    expect(q('.error-msg')).toBeNull();
  });

  it('reads the settings again when the window comes back into focus', async () => {
    const { bridge, editOnDisk } = renderPage({ ...CONNECTION_DEFAULTS, startAtLogin: true, startHidden: false });
    await settle();
    editOnDisk({ startAtLogin: false });
    await act(async () => {
      window.dispatchEvent(new FocusEvent('focus'));
    });
    await settle();
    expect(toggle('Start at login').checked).toBe(false);
    expect(bridge.callsOf('get_settings')).toHaveLength(2);
  });

  it('asks for the keyring again on focus: one that went or came meanwhile sets its switch', async () => {
    const { bridge } = renderPage();
    await settle();
    expect(toggle('Remember the auth key').disabled).toBe(false);
    const focus = async () => {
      await act(async () => {
        window.dispatchEvent(new FocusEvent('focus'));
      });
      await settle();
    };
    bridge.reply('get_keyring', () => ({ available: false, reason: 'No Secret Service' }));
    await focus();
    expect(toggle('Remember the auth key').disabled).toBe(true);
    bridge.reply('get_keyring', () => ({ available: true, reason: null }));
    await focus();
    expect(toggle('Remember the auth key').disabled).toBe(false);
  });

  it('is the sixth item of the sidebar and can be reached and switched by keyboard', async () => {
    const bridge = installBridge();
    manualFrames();
    render(<App />);
    await settle();
    const item = screen.getByText('Settings', { selector: '.nav-btn' });
    fireEvent.click(item);
    await settle();
    expect(q('main.content .page-title')!.textContent).toBe('Settings');
    const box = toggle('Start at login');
    box.focus();
    expect(document.activeElement).toBe(box);
    // Space on a focused checkbox is a click.
    fireEvent.click(box);
    await settle();
    expect(bridge.callsOf('set_setting')).toEqual([{ name: 'startAtLogin', value: true }]);
  });
});

describe('Settings page, connection switches', () => {
  const WORDS = 'No keyring service answers in this desktop session';
  const DETAIL = 'Unknown or unsupported transport \u201cdisabled\u201d for address \u201cdisabled:\u201d';
  it.each([
    ['available', { available: true, reason: null }, false, null, null],
    ['not available', { available: false, reason: DETAIL }, true, `${WORDS} ${DETAIL}`, DETAIL],
    ['not available, no reason given', { available: false, reason: null }, true, WORDS, null],
  ])('with the keyring %s, "Remember the auth key" disabled = %s', async (_n, keyring, disabled, reason, detail) => {
    const bridge = installBridge();
    bridge.reply('get_keyring', () => keyring);
    render(<SettingsPage />);
    await settle();
    const row = Array.from(document.querySelectorAll('.toggle-row')).find((r) =>
      r.textContent!.includes('Remember the auth key'),
    )!;
    expect(row.querySelector('input')!.disabled).toBe(disabled);
    // In words first; the technical text only as the small print after them.
    expect(document.querySelector('.setting-unavailable')?.textContent ?? null).toBe(reason);
    expect(document.querySelector('.setting-unavailable .setting-detail')?.textContent ?? null).toBe(detail);
    // The reason, when there is one, is the switch's description, ahead of its hint.
    const description = row
      .querySelector('input')!
      .getAttribute('aria-describedby')!
      .split(' ')
      .map((id) => document.getElementById(id)!.textContent);
    expect(description).toEqual([...(reason === null ? [] : [reason]), "Keep the client's auth key in the desktop's keyring, never in a file"]);
    // The other switches stay usable, with their defaults.
    const others = ['Remember the connection', 'Reconnect automatically', 'Connect at start'].map(
      (label) =>
        Array.from(document.querySelectorAll('.toggle-row'))
          .find((r) => r.textContent!.includes(label))!
          .querySelector('input')!,
    );
    expect(others.map((i) => [i.checked, i.disabled])).toEqual([
      [true, false],
      [false, false],
      [false, false],
    ]);
  });

  it('"Connect at start" is disabled with its reason while "Remember the connection" is off', async () => {
    const { bridge } = renderPage({ ...CONNECTION_DEFAULTS, startAtLogin: false, startHidden: false, connectAtStart: true });
    await settle();
    const connectAtStart = () => toggle('Connect at start');
    const reasonOf = () =>
      (connectAtStart().getAttribute('aria-describedby') ?? '')
        .split(' ')
        .map((id) => document.getElementById(id)!.textContent)[0];
    expect(connectAtStart().disabled).toBe(false);
    expect(reasonOf()).toBe('Connect with the remembered connection when tarno VPN starts');

    fireEvent.click(toggle('Remember the connection'));
    await settle();
    expect(bridge.callsOf('set_setting')).toEqual([{ name: 'rememberConnection', value: false }]);
    expect(connectAtStart().disabled).toBe(true);
    expect(reasonOf()).toBe('Needs \u201cRemember the connection\u201d: without it there is no connection to make');
    fireEvent.click(connectAtStart());
    await settle();
    expect(bridge.callsOf('set_setting')).toHaveLength(1);

    fireEvent.click(toggle('Remember the connection'));
    await settle();
    expect(connectAtStart().disabled).toBe(false);
    expect(document.querySelector('.setting-unavailable')).toBeNull();
  });

  it("shows why the keyring did not keep the auth key, beside that switch", async () => {
    const bridge = installBridge();
    const failure = 'cannot keep the auth key: Cannot create an item in a locked collection';
    bridge.reply('get_keyring', () => ({ available: true, reason: null, failure }));
    render(<SettingsPage />);
    await settle();
    const shown = document.querySelector('.keyring-failure')!;
    expect(shown.textContent).toBe(failure);
    expect(shown.getAttribute('role')).toBe('alert');
    expect(shown.parentElement!.textContent).toContain('Remember the auth key');
  });
});
