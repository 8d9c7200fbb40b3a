import { render } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import type { VpnStatus } from '../../ui/src/bridge';
import { StatusPage } from '../../ui/src/pages/StatusPage';
import { installBridge, settle } from './fakeBridge';

const DASH = '\u2014';

function show(status: VpnStatus) {
  const { container } = render(<StatusPage status={status} />);
  const hero = container.querySelector('.status-hero') as HTMLElement;
  const cards = Array.from(container.querySelectorAll('.stats-grid > .card.stat-card'));
  return {
    container,
    hero,
    label: hero.querySelector('.hero-label')!.textContent,
    modeLine: hero.querySelector('.hero-mode')?.textContent ?? null,
    stats: cards.map((c) => [c.querySelector('.stat-label')!.textContent, c.querySelector('.stat-value')!.textContent]),
  };
}

describe('Status page', () => {
  it('names a tunnel started earlier that could not be taken over, and nothing otherwise', () => {
    const text = 'A tunnel started earlier is still running (pid 42) and could not be taken over: gone';
    const blocked = show({ running: false, mode: null, uptime_secs: 0, unreachable_core: text });
    const alert = blocked.container.querySelector('[role="alert"]');
    expect(alert?.textContent).toBe(text);
    expect(show({ running: false, mode: null, uptime_secs: 0 }).container.querySelector('[role="alert"]')).toBeNull();
  });

  it('shows the header, the hero indicator and four stat cards', () => {
    const { container } = show({ running: true, mode: 'client', uptime_secs: 0 });
    const page = container.firstElementChild as HTMLElement;
    expect(page.className).toBe('page');
    expect(page.querySelector('h1.page-title')!.textContent).toBe('Connection Status');
    expect(page.querySelector('p.page-subtitle')!.textContent).toBe('Real-time tunnel state');
    const indicator = page.querySelector('.status-hero > .hero-indicator')!;
    expect(indicator.querySelector('.hero-ring > .hero-dot')!.childNodes).toHaveLength(0);
    expect(indicator.children[1]!.querySelector('.hero-label')).not.toBeNull();
    const fixed = Array.from(page.querySelectorAll<HTMLElement>('.stat-value')).slice(2);
    expect(fixed.map((v) => v.style.fontSize)).toEqual(['11px', '11px']);
  });

  it.each<[string, VpnStatus, { hero: string; label: string; modeLine: string | null; mode: string; uptime: string }]>([
    ['stopped', { running: false, mode: null, uptime_secs: 0 }, { hero: 'card status-hero disconnected', label: 'DISCONNECTED', modeLine: null, mode: DASH, uptime: DASH }],
    ['stopped with a stale uptime', { running: false, mode: null, uptime_secs: 75 }, { hero: 'card status-hero disconnected', label: 'DISCONNECTED', modeLine: null, mode: DASH, uptime: DASH }],
    ['client', { running: true, mode: 'client', uptime_secs: 75 }, { hero: 'card status-hero connected', label: 'CONNECTED', modeLine: 'running as client', mode: 'client', uptime: '1m 15s' }],
    ['server for a day', { running: true, mode: 'server', uptime_secs: 90061 }, { hero: 'card status-hero connected', label: 'CONNECTED', modeLine: 'running as server', mode: 'server', uptime: '25h 1m 1s' }],
    ['running without mode', { running: true, mode: null, uptime_secs: 0 }, { hero: 'card status-hero connected', label: 'CONNECTED', modeLine: null, mode: DASH, uptime: '0s' }],
    ['running with an empty mode', { running: true, mode: '', uptime_secs: 3600 }, { hero: 'card status-hero connected', label: 'CONNECTED', modeLine: null, mode: '', uptime: '1h 0m 0s' }],
  ])('%s', (_name, status, want) => {
    const view = show(status);
    expect(view.hero.className).toBe(want.hero);
    expect(view.label).toBe(want.label);
    expect(view.modeLine).toBe(want.modeLine);
    expect(view.stats).toEqual([
      ['Mode', want.mode],
      ['Uptime', want.uptime],
      ['Encryption', 'ChaCha20-Poly1305'],
      ['Key Exchange', 'ML-KEM-768 + X25519'],
    ]);
  });

  it('shows why the connection failed, as the backend says it', async () => {
    const bridge = installBridge();
    const { container } = show({ running: false, mode: null, uptime_secs: 0 });
    await settle();
    expect(container.querySelector('.connection-failure')).toBeNull();
    bridge.emit('vpn-reconnect', { in_secs: null, failure: 'Connect at start failed: gone' });
    await settle();
    expect(container.querySelector('.connection-failure')!.textContent).toBe('Connect at start failed: gone');
  });

  it('shows why a core that ended at once ended, beside DISCONNECTED', () => {
    const why = 'The core ended after 1 s (exit status 1): error: authentication failed: unknown auth key';
    const ended = show({ running: false, mode: null, uptime_secs: 0, early_end: why });
    expect(ended.label).toBe('DISCONNECTED');
    const box = ended.container.querySelector('.early-end')!;
    expect(box.textContent).toBe(why);
    expect(box.getAttribute('role')).toBe('alert');
    expect(box.closest('.status-hero')).toBeNull();
  });

  it('says a reconnection wait as a sentence of its own, outside the capitalised mode line', async () => {
    const bridge = installBridge();
    bridge.reply('get_reconnect', () => ({ in_secs: 4, failure: null }));
    const { container } = show({ running: false, mode: null, uptime_secs: 0 });
    await settle();
    const wait = container.querySelector('.reconnect-text')!;
    expect(wait.textContent).toBe('Reconnecting in 4 s');
    expect(wait.closest('.hero-mode')).toBeNull();
  });
});
