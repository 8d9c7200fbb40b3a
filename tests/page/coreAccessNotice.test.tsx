import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import type { CoreCheck } from '../../ui/src/bridge';
import { CoreAccessNotice } from '../../ui/src/CoreAccessNotice';
import { ConnectPage } from '../../ui/src/pages/ConnectPage';
import { StatusPage } from '../../ui/src/pages/StatusPage';
import { deferred, installBridge, running, settle, stopped, type FakeBridge } from './fakeBridge';

const PATH = '/opt/tarno/tarno';
const LACKS = `The core at ${PATH} cannot create its tunnel device: it lacks the CAP_NET_ADMIN capability.`;
const GRANTED = 'Granted: the core can now create its tunnel device.';

const NO_NEW_PRIVS =
  `The core at ${PATH} cannot create its tunnel device: the panel runs with no_new_privs, ` +
  'so file capabilities cannot take effect and Grant would not help.';

const lacking = (): CoreCheck => ({ path: PATH, found: true, canCreateTunnel: false, canGrant: true, problem: LACKS });
const capable = (): CoreCheck => ({ path: PATH, found: true, canCreateTunnel: true, canGrant: false, problem: null });
const underNoNewPrivs = (): CoreCheck => ({
  path: PATH,
  found: true,
  canCreateTunnel: false,
  canGrant: false,
  problem: NO_NEW_PRIVS,
});
const notFound = (): CoreCheck => ({
  path: 'tarno',
  found: false,
  canCreateTunnel: false,
  canGrant: false,
  problem: 'No tarno core found (tarno): set TARNO_BIN=/path/to/tarno or put tarno on PATH.',
});

const problem = () => document.querySelector('.core-access-problem span')?.textContent ?? null;
const outcome = () => document.querySelector('.core-access [role="status"]')?.textContent ?? null;
const grantButton = () => screen.queryByRole('button', { name: /^Grant/ }) as HTMLButtonElement | null;

async function show(check: () => CoreCheck, running = false) {
  const bridge = installBridge();
  bridge.reply('check_core', check);
  const view = render(<CoreAccessNotice running={running} />);
  await settle();
  return { bridge, view };
}

describe('The core access notice', () => {
  it.each<[string, () => CoreCheck, string | null, boolean]>([
    ['a capable core', capable, null, false],
    ['a core lacking the capability', lacking, LACKS, true],
    ['a core the panel cannot give it (no_new_privs)', underNoNewPrivs, NO_NEW_PRIVS, false],
    ['no core', notFound, notFound().problem, false],
  ])('for %s shows its problem, and Grant only where a grant could help', async (_name, check, text, grant) => {
    await show(check);
    expect(problem()).toBe(text);
    expect(grantButton() !== null).toBe(grant);
    if (grant) expect(grantButton()!.textContent).toBe('Grant\u2026');
  });

  it('shows nothing while a core runs', async () => {
    const { bridge } = await show(lacking, true);
    expect(bridge.callsOf('check_core')).toHaveLength(0);
    expect(problem()).toBeNull();
  });

  it('checks again once a core has ended, and takes what a start found', async () => {
    const { bridge, view } = await show(capable, true);
    bridge.reply('check_core', lacking);
    view.rerender(<CoreAccessNotice running={false} />);
    await settle();
    expect(bridge.callsOf('check_core')).toHaveLength(1);
    expect(problem()).toBe(LACKS);
    bridge.emit('core-check', capable());
    await settle();
    expect(problem()).toBeNull();
  });

  it('ignores a check that answers after a newer finding', async () => {
    const bridge = installBridge();
    const late = deferred<CoreCheck>();
    bridge.reply('check_core', () => late.promise);
    render(<CoreAccessNotice running={false} />);
    await settle();
    bridge.emit('core-check', capable());
    late.resolve(lacking());
    await settle();
    expect(problem()).toBeNull();
  });

  async function grantWith(bridge: FakeBridge, reply: () => unknown) {
    bridge.reply('grant_core', reply);
    fireEvent.click(grantButton()!);
    await settle();
  }

  it('shows a grant, checks again and the problem goes', async () => {
    const { bridge } = await show(lacking);
    bridge.reply('check_core', capable);
    await grantWith(bridge, () => GRANTED);
    expect(bridge.callsOf('grant_core')).toEqual([{}]);
    expect(outcome()).toBe(GRANTED);
    expect(problem()).toBeNull();
  });

  it('changes nothing when the authorisation is cancelled', async () => {
    const { bridge } = await show(lacking);
    await grantWith(bridge, () => null);
    expect(outcome()).toBeNull();
    expect(problem()).toBe(LACKS);
    expect(grantButton()!.disabled).toBe(false);
  });

  it("shows the helper's error and keeps the problem", async () => {
    const { bridge } = await show(lacking);
    const why = `Refusing ${PATH}: it is a symbolic link`;
    await grantWith(bridge, () => {
      throw why;
    });
    expect(outcome()).toBe(why);
    expect(problem()).toBe(LACKS);
  });

  it('asks once while a grant is under way', async () => {
    const { bridge } = await show(lacking);
    const pending = deferred<string | null>();
    await grantWith(bridge, () => pending.promise);
    expect(grantButton()!.disabled).toBe(true);
    expect(grantButton()!.textContent).toBe('Granting\u2026');
    fireEvent.click(grantButton()!);
    expect(bridge.callsOf('grant_core')).toHaveLength(1);
    pending.resolve(null);
    await settle();
    expect(grantButton()!.disabled).toBe(false);
  });
});

describe('The pages', () => {
  it('Connect shows the problem above the form, and Connect stays usable', async () => {
    const bridge = installBridge();
    bridge.reply('check_core', lacking);
    render(<ConnectPage status={stopped()} onTabChange={() => undefined} />);
    await settle();
    const notice = document.querySelector('.core-access')!;
    const form = document.querySelector('.mode-tabs')!;
    expect(problem()).toBe(LACKS);
    expect(notice.compareDocumentPosition(form) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    fireEvent.click(screen.getByRole('radio', { name: 'Server Mode' }));
    expect((screen.getByRole('button', { name: 'Connect' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ['stopped', stopped(), LACKS],
    ['running', running('client'), null],
  ])('Status names the problem while %s', async (_name, status, text) => {
    const bridge = installBridge();
    bridge.reply('check_core', lacking);
    render(<StatusPage status={status} />);
    await settle();
    expect(problem()).toBe(text);
  });
});
