import { act, fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { KeysPage } from '../../ui/src/pages/KeysPage';
import { deferred, installBridge, settle, settleUntil } from './fakeBridge';
import { scaled } from './timeScale';

const DEFAULT_PATH = '/etc/tarno/keys.txt';
const EMPTY_TEXT = 'No keys loaded. Enter a path above and click Load.';

const q = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const qa = (sel: string) => Array.from(document.querySelectorAll<HTMLElement>(sel));
const button = (text: string) => screen.getByRole('button', { name: text }) as HTMLButtonElement;
const buttons = (text: string) => screen.queryAllByRole('button', { name: text }) as HTMLButtonElement[];
const cards = () => qa('.page > .card');
const pathField = () => cards()[0]!.querySelector('input')!;
const newKeyField = () => screen.getByPlaceholderText('Click Generate to create a key') as HTMLInputElement;
const type = (field: HTMLInputElement, value: string) => fireEvent.input(field, { target: { value } });
const countHeader = () => cards()[2]!.querySelector('span')!.textContent;
const rows = () => qa('.keys-list > .key-row').map((r) => r.querySelector('.key-value')!.textContent);
const rowButton = (key: string, text: string) =>
  Array.from(qa('.key-row').find((r) => r.querySelector('.key-value')!.textContent === key)!.querySelectorAll('button')).find(
    (b) => b.textContent === text,
  ) as HTMLButtonElement;

function setup() {
  const bridge = installBridge();
  const clipboard = { writeText: vi.fn(() => Promise.resolve()) };
  vi.stubGlobal('navigator', { ...navigator, clipboard });
  render(<KeysPage />);
  return { bridge, clipboard };
}

async function loadKeys(bridge: ReturnType<typeof installBridge>, keys: string[]) {
  bridge.reply('list_keys', () => keys);
  fireEvent.click(button('Load'));
  await settleUntil(() => countHeader() === `Active Keys (${keys.length})`);
}

describe('Keys page on opening', () => {
  it('shows the empty state and loads nothing', () => {
    const { bridge } = setup();
    expect(q('.page-title')!.textContent).toBe('Key Management');
    expect(q('.page-subtitle')!.textContent).toBe('Generate and manage auth keys for your VPN server');
    expect(pathField().value).toBe(DEFAULT_PATH);
    expect(pathField().className).toBe('mono');
    expect(cards()[0]!.querySelector('.form-group > label')!.textContent).toBe('Keys File');
    expect(countHeader()).toBe('Active Keys (0)');
    expect(screen.getByText(EMPTY_TEXT)).toBeTruthy();
    expect(q('.keys-list')).toBeNull();
    expect(buttons('Copy')).toHaveLength(0);
    expect(button('Add to File').disabled).toBe(true);
    expect(button('Add to File').className).toBe('btn btn-primary btn-sm');
    expect(button('Generate').className).toBe('btn btn-ghost');
    expect(button('Load').className).toBe('btn btn-ghost');
    expect(button('Refresh').className).toBe('btn btn-ghost btn-sm');
    expect(bridge.calls).toEqual([]);
  });
});

describe('Load and Refresh', () => {
  it.each(['Load', 'Refresh'])('%s lists the keys of the path as typed', async (label) => {
    const { bridge } = setup();
    bridge.reply('list_keys', () => ['tarno-a', 'tarno-b']);
    type(pathField(), ' /tmp/k.txt');
    fireEvent.click(button(label));
    await settle();
    expect(bridge.callsOf('list_keys')).toEqual([{ keysFile: ' /tmp/k.txt' }]);
    expect(countHeader()).toBe('Active Keys (2)');
    expect(rows()).toEqual(['tarno-a', 'tarno-b']);
    expect(q('.key-row > .key-value + div')!.children).toHaveLength(2);
    expect(rowButton('tarno-a', 'Revoke').className).toBe('btn btn-sm btn-revoke');
    expect(rowButton('tarno-a', 'Copy').className).toBe('btn btn-ghost btn-sm');
  });

  it('shows the empty text for a file without keys', async () => {
    const { bridge } = setup();
    await loadKeys(bridge, []);
    expect(countHeader()).toBe('Active Keys (0)');
    expect(screen.getByText(EMPTY_TEXT)).toBeTruthy();
  });

  it('empties the list under the error when a later load fails: no button acts on a file not read', async () => {
    const { bridge } = setup();
    await loadKeys(bridge, ['tarno-a']);
    const message = 'Cannot read /nope: No such file or directory (os error 2)';
    bridge.reply('list_keys', () => {
      throw message;
    });
    fireEvent.click(button('Refresh'));
    await settle();
    const box = q('.error-msg')!;
    expect(box.textContent).toBe(message);
    // Between the generate card and the key list card.
    expect(box.previousElementSibling).toBe(cards()[1]);
    expect(box.nextElementSibling).toBe(cards()[2]);
    expect(rows()).toEqual([]);
    expect(buttons('Revoke')).toHaveLength(0);
    expect(countHeader()).toBe('Active Keys (0)');

    bridge.reply('list_keys', () => ['tarno-b']);
    fireEvent.click(button('Load'));
    await settle();
    expect(q('.error-msg')).toBeNull();
    expect(rows()).toEqual(['tarno-b']);
  });

  it('lets the last reply win and never sets busy', async () => {
    const { bridge } = setup();
    const first = deferred<string[]>();
    const second = deferred<string[]>();
    const replies = [first, second];
    bridge.reply('list_keys', () => replies.shift()!.promise);
    fireEvent.click(button('Load'));
    fireEvent.click(button('Refresh'));
    await settle();
    expect(button('Generate').disabled).toBe(false);
    second.resolve(['from-second']);
    await settle();
    first.resolve(['from-first']);
    await settle();
    expect(rows()).toEqual(['from-first']);
  });
});

describe('Generate', () => {
  it('shows … while busy and replaces a typed key', async () => {
    const { bridge } = setup();
    const gen = deferred<string>();
    bridge.reply('generate_key', () => gen.promise);
    type(newKeyField(), 'typed by hand');
    fireEvent.click(button('Generate'));
    await settle();
    expect(bridge.callsOf('generate_key')).toEqual([{}]);
    // Busy: the ellipsis shows, the name stays, and the button says it is busy.
    const busy = button('Generate');
    expect([busy.textContent, busy.disabled, busy.getAttribute('aria-busy')]).toEqual(['\u2026', true, 'true']);
    expect(button('Add to File').disabled).toBe(true);
    gen.resolve('tarno-fresh');
    await settle();
    expect(newKeyField().value).toBe('tarno-fresh');
    expect([button('Generate').textContent, button('Generate').disabled, button('Generate').getAttribute('aria-busy')]).toEqual([
      'Generate',
      false,
      'false',
    ]);
  });

  it('reports a failure and keeps the field', async () => {
    const { bridge } = setup();
    bridge.reply('generate_key', () => {
      throw 'Failed to run /usr/bin/tarno: Permission denied (os error 13)';
    });
    type(newKeyField(), 'mine');
    fireEvent.click(button('Generate'));
    await settle();
    expect(q('.error-msg')!.textContent).toBe('Failed to run /usr/bin/tarno: Permission denied (os error 13)');
    expect(newKeyField().value).toBe('mine');
  });
});

describe('Add to File', () => {
  it.each([
    ['', false, false],
    ['   ', false, true],
    ['tarno-k', true, true],
  ])('new key %j: Add enabled %s, Copy shown %s', (value, addEnabled, copyShown) => {
    setup();
    type(newKeyField(), value);
    expect(button('Add to File').disabled).toBe(!addEnabled);
    expect(buttons('Copy')).toHaveLength(copyShown ? 1 : 0);
  });

  it('sends the trimmed key, empties the field and reloads', async () => {
    const { bridge } = setup();
    type(pathField(), '/srv/keys.txt');
    type(newKeyField(), '  tarno-new \n');
    const added = deferred();
    bridge.reply('add_key', () => added.promise);
    bridge.reply('list_keys', () => ['tarno-new']);
    fireEvent.click(button('Add to File'));
    await settle();
    expect(button('Add to File').disabled).toBe(true);
    expect(button('Generate').textContent).toBe('\u2026');
    added.resolve(null);
    await settle();
    expect(bridge.calls.map((c) => [c.command, c.args])).toEqual([
      ['add_key', { keysFile: '/srv/keys.txt', key: 'tarno-new' }],
      ['list_keys', { keysFile: '/srv/keys.txt' }],
    ]);
    expect(newKeyField().value).toBe('');
    expect(rows()).toEqual(['tarno-new']);
    expect(button('Generate').disabled).toBe(false);
  });

  it('keeps the key and reloads nothing when adding fails', async () => {
    const { bridge } = setup();
    type(newKeyField(), 'tarno-x');
    bridge.reply('add_key', () => {
      throw 'Cannot open /etc/tarno/keys.txt: Permission denied (os error 13)';
    });
    fireEvent.click(button('Add to File'));
    await settle();
    expect(q('.error-msg')!.textContent).toBe('Cannot open /etc/tarno/keys.txt: Permission denied (os error 13)');
    expect(newKeyField().value).toBe('tarno-x');
    expect(bridge.callsOf('list_keys')).toEqual([]);
  });
});

describe('Revoke', () => {
  it('sends the row text exactly and reloads', async () => {
    const { bridge } = setup();
    await loadKeys(bridge, [' tarno-spaced ', 'tarno-b']);
    const removed = deferred();
    bridge.reply('remove_key', () => removed.promise);
    bridge.reply('list_keys', () => ['tarno-b']);
    fireEvent.click(rowButton(' tarno-spaced ', 'Revoke'));
    await settle();
    expect(buttons('Revoke').every((b) => b.disabled)).toBe(true);
    removed.resolve(null);
    await settle();
    expect(bridge.callsOf('remove_key')).toEqual([{ keysFile: DEFAULT_PATH, key: ' tarno-spaced ' }]);
    expect(bridge.callsOf('list_keys')).toHaveLength(2);
    expect(rows()).toEqual(['tarno-b']);
    expect(buttons('Revoke').every((b) => !b.disabled)).toBe(true);
  });

  it('reports a failure and keeps the list', async () => {
    const { bridge } = setup();
    await loadKeys(bridge, ['tarno-a']);
    bridge.reply('remove_key', () => {
      throw 'Read-only file system (os error 30)';
    });
    fireEvent.click(rowButton('tarno-a', 'Revoke'));
    await settle();
    expect(q('.error-msg')!.textContent).toBe('Read-only file system (os error 30)');
    expect(rows()).toEqual(['tarno-a']);
    expect(bridge.callsOf('list_keys')).toHaveLength(1);
  });
});

describe('Revoke acts on the file the list was read from', () => {
  // A list per file, as the backend would read them.
  function files(bridge: ReturnType<typeof installBridge>, contents: Record<string, string[]>) {
    bridge.reply('list_keys', (args) => {
      const list = contents[args.keysFile as string];
      if (!list) throw `Cannot read ${args.keysFile as string}: No such file or directory (os error 2)`;
      return [...list];
    });
    bridge.reply('remove_key', (args) => {
      const file = args.keysFile as string;
      contents[file] = (contents[file] ?? []).filter((k) => k !== args.key);
      return null;
    });
  }
  const source = () => q('.keys-source')?.textContent ?? null;

  it('with another path typed but not loaded: removes from the shown file, reloads it, and says which it is', async () => {
    const { bridge } = setup();
    const contents = { '/a/keys': ['alice', 'bob', 'carol'], '/b/keys': ['dave'] };
    files(bridge, contents);
    type(pathField(), '/a/keys');
    fireEvent.click(button('Load'));
    await settleUntil(() => rows().length === 3);
    expect(source()).toBeNull(); // the field names the shown file
    type(pathField(), '/b/keys');
    expect(source()).toBe('Showing /a/keys');
    fireEvent.click(rowButton('bob', 'Revoke'));
    await settleUntil(() => rows().length === 2);
    expect(bridge.callsOf('remove_key')).toEqual([{ keysFile: '/a/keys', key: 'bob' }]);
    expect(bridge.callsOf('list_keys').at(-1)).toEqual({ keysFile: '/a/keys' });
    expect(contents).toEqual({ '/a/keys': ['alice', 'carol'], '/b/keys': ['dave'] });
    expect(rows()).toEqual(['alice', 'carol']);
    expect(pathField().value).toBe('/b/keys');
    expect(q('.error-msg')).toBeNull();
  });

  it('after a failed Load no row is left to revoke from the file that failed', async () => {
    const { bridge } = setup();
    files(bridge, { '/a/keys': ['alice', 'bob'] });
    type(pathField(), '/a/keys');
    fireEvent.click(button('Load'));
    await settleUntil(() => rows().length === 2);
    type(pathField(), '/missing/keys');
    fireEvent.click(button('Load'));
    await settleUntil(() => q('.error-msg') !== null);
    expect(rows()).toEqual([]);
    expect(buttons('Revoke')).toHaveLength(0);
    expect(source()).toBeNull();
    expect(bridge.callsOf('remove_key')).toEqual([]);
  });
});

describe('moving through the rows by keyboard', () => {
  it.each([
    ['ArrowDown', 'Copy', 'key-b'],
    ['ArrowUp', 'Copy', 'key-a'],
    ['End', 'Revoke', 'key-c'],
    ['Home', 'Revoke', 'key-a'],
    ['PageUp', 'Copy', 'key-a'],
    ['PageDown', 'Copy', 'key-c'],
  ])('%s from the middle row\'s %s button', async (key, column, expected) => {
    const { bridge } = setup();
    await loadKeys(bridge, ['key-a', 'key-b', 'key-c']);
    rowButton('key-b', column).focus();
    if (key === 'ArrowDown') fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    fireEvent.keyDown(document.activeElement!, { key });
    expect(document.activeElement).toBe(rowButton(expected, column));
  });
});

describe('row buttons for assistive technology', () => {
  it('name each button with its key, long keys by their start and end', async () => {
    const { bridge } = setup();
    const long = ['tarno-ab12cd34ef56ab12cd34ef56ab12cd34', 'tarno-ab12cd34ef56ab12cd34ef56ab12ffff'];
    await loadKeys(bridge, ['short-key', ...long]);
    const names = qa('.key-row button').map((b) => b.getAttribute('aria-label'));
    expect(names).toEqual([
      'Copy key short-key',
      'Revoke key short-key',
      'Copy key tarno-ab12\u2026cd34',
      'Revoke key tarno-ab12\u2026cd34',
      'Copy key tarno-ab12\u2026ffff',
      'Revoke key tarno-ab12\u2026ffff',
    ]);
    // The visible text is part of each name, "Copied!" included.
    fireEvent.click(screen.getByRole('button', { name: 'Copy key short-key' }));
    expect(screen.getByRole('button', { name: 'Copied! key short-key' }).textContent).toBe('Copied!');
  });
});

describe('Copy', () => {
  it('copies the new key untrimmed and marks it for 1500 ms', async () => {
    vi.useFakeTimers();
    const { clipboard } = setup();
    type(newKeyField(), ' tarno-c ');
    fireEvent.click(button('Copy'));
    expect(clipboard.writeText).toHaveBeenCalledWith(' tarno-c ');
    expect(buttons('Copied!')).toHaveLength(1);
    act(() => {
      vi.advanceTimersByTime(1499);
    });
    expect(buttons('Copied!')).toHaveLength(1);
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(buttons('Copied!')).toHaveLength(0);
    expect(buttons('Copy')).toHaveLength(1);
  });

  it('marks every button of the same text, and the first timer ends a later copy early', async () => {
    const { bridge, clipboard } = setup();
    await loadKeys(bridge, ['tarno-a', 'tarno-b']);
    vi.useFakeTimers();
    type(newKeyField(), 'tarno-a');
    fireEvent.click(rowButton('tarno-b', 'Copy'));
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    fireEvent.click(rowButton('tarno-a', 'Copy'));
    expect(clipboard.writeText.mock.calls).toEqual([['tarno-b'], ['tarno-a']]);
    // The new-key button and the row button share the text.
    expect(qa('button').filter((b) => b.textContent === 'Copied!')).toHaveLength(2);
    expect(rowButton('tarno-b', 'Copy')).toBeTruthy();
    act(() => {
      vi.advanceTimersByTime(500);
    });
    expect(qa('button').filter((b) => b.textContent === 'Copied!')).toHaveLength(0);
  });

  it('says Copied! even when the clipboard write fails', async () => {
    const { clipboard } = setup();
    clipboard.writeText.mockImplementation(() => Promise.reject(new Error('denied')));
    type(newKeyField(), 'tarno-z');
    fireEvent.click(button('Copy'));
    await settle();
    expect(buttons('Copied!')).toHaveLength(1);
  });

  it('falls back to a hidden text area without the clipboard API', () => {
    installBridge();
    vi.stubGlobal('navigator', { ...navigator, clipboard: undefined });
    const execCommand = vi.fn((_cmd: string) => true);
    let copiedValue: string | null = null;
    Object.defineProperty(document, 'execCommand', {
      configurable: true,
      value: (cmd: string) => {
        copiedValue = (document.activeElement as HTMLTextAreaElement | null)?.value ?? document.querySelector('textarea')?.value ?? null;
        return execCommand(cmd);
      },
    });
    render(<KeysPage />);
    type(newKeyField(), 'tarno-fallback');
    fireEvent.click(button('Copy'));
    expect(execCommand).toHaveBeenCalledWith('copy');
    expect(copiedValue).toBe('tarno-fallback');
    expect(q('textarea')).toBeNull();
    expect(buttons('Copied!')).toHaveLength(1);
    delete (document as unknown as Record<string, unknown>).execCommand;
  });
});

// Thousands of rows in the test DOM are slow on a busy machine.
describe('A long key list', { timeout: scaled(120_000) }, () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => `key-${i + 1}`);

  // The page inside a scrolling area like the shell's content area.
  function setupScrolled() {
    const bridge = installBridge();
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: vi.fn(() => Promise.resolve()) } });
    render(
      <main class="content" style={{ overflowY: 'auto', height: '600px' }}>
        <KeysPage />
      </main>,
    );
    return { bridge, content: q('main.content')! };
  }

  it('renders every row up to the threshold', async () => {
    const { bridge } = setupScrolled();
    await loadKeys(bridge, many(1000));
    expect(countHeader()).toBe('Active Keys (1000)');
    expect(rows()).toHaveLength(1000);
    expect(q('.keys-list')!.style.paddingTop).toBe('');
  });

  it('beyond it renders the first rows, spaced for the rest, and every key is reachable', async () => {
    const { bridge, content } = setupScrolled();
    const keys = many(100_000);
    await loadKeys(bridge, keys);
    expect(countHeader()).toBe('Active Keys (100000)');
    const shown = rows();
    expect(shown.length).toBeGreaterThan(0);
    expect(shown.length).toBeLessThan(200);
    expect(shown).toEqual(keys.slice(0, shown.length));
    const list = q('.keys-list')!;
    const padBottom = parseFloat(list.style.paddingBottom);
    expect(padBottom).toBeGreaterThan(0);

    // Scrolled to the end, the last keys are rendered, and their buttons act on
    // them. The test DOM has no layout: the list moves up as the area scrolls.
    list.getBoundingClientRect = () => new DOMRect(0, 300 - content.scrollTop, 600, padBottom);
    await act(async () => {
      content.scrollTop = padBottom + 10_000;
      content.dispatchEvent(new Event('scroll'));
    });
    const atEnd = rows();
    expect(atEnd[atEnd.length - 1]).toBe('key-100000');
    expect(atEnd).toEqual(keys.slice(100_000 - atEnd.length));
    expect(parseFloat(list.style.paddingBottom)).toBe(0);

    bridge.reply('list_keys', () => keys.slice(0, -1));
    fireEvent.click(rowButton('key-100000', 'Revoke'));
    await settleUntil(() => countHeader() === 'Active Keys (99999)');
    expect(bridge.callsOf('remove_key')).toEqual([{ keysFile: DEFAULT_PATH, key: 'key-100000' }]);
    expect(countHeader()).toBe('Active Keys (99999)');
    expect(rows()[rows().length - 1]).toBe('key-99999');

    fireEvent.click(rowButton('key-99999', 'Copy'));
    expect(rowButton('key-99999', 'Copied!')).toBeTruthy();
  });

  it('moves the focus through a capped list by rows, from either end', async () => {
    const { bridge, content } = setupScrolled();
    const keys = many(200_000);
    await loadKeys(bridge, keys);
    const list = q('.keys-list')!;
    // The test DOM has no layout: the list moves up as the area scrolls.
    list.getBoundingClientRect = () => new DOMRect(0, 300 - content.scrollTop, 600, 10);
    const focused = () => {
      const el = document.activeElement as HTMLElement;
      return [el.closest<HTMLElement>('.key-row')?.querySelector('.key-value')!.textContent, el.getAttribute('aria-label')];
    };
    const press = async (key: string) => {
      await act(async () => {
        fireEvent.keyDown(document.activeElement!, { key });
      });
    };
    rowButton('key-1', 'Copy').focus();
    await press('End');
    expect(focused()).toEqual(['key-200000', 'Copy key key-200000']);
    await press('ArrowUp');
    expect(focused()).toEqual(['key-199999', 'Copy key key-199999']);
    await press('ArrowDown');
    await press('ArrowDown');
    expect(focused()).toEqual(['key-200000', 'Copy key key-200000']);
    await press('Home');
    expect(focused()).toEqual(['key-1', 'Copy key key-1']);
    await press('ArrowUp');
    expect(focused()).toEqual(['key-1', 'Copy key key-1']);
    // The Revoke column stays the Revoke column; a page moves by a view of rows.
    rowButton('key-1', 'Revoke').focus();
    await press('PageDown');
    const page = Number(document.activeElement!.closest<HTMLElement>('.key-row')!.dataset.index);
    expect(page).toBeGreaterThan(1);
    expect(focused()).toEqual([`key-${page + 1}`, `Revoke key key-${page + 1}`]);
    for (let i = 0; i < 5; i++) await press('ArrowDown');
    expect(focused()).toEqual([`key-${page + 6}`, `Revoke key key-${page + 6}`]);

    // The wheel moves the list by its delta in rows' pixels, in the scaled
    // middle too: 500 px or 3 lines are 10 and 3 rows of 50 px, not more.
    const firstRow = () => Number(q('.key-row')!.dataset.index);
    await act(async () => {
      content.scrollTop = 4_000_000;
      content.dispatchEvent(new Event('scroll'));
    });
    for (const [delta, mode, rows] of [
      [500, WheelEvent.DOM_DELTA_PIXEL, 10],
      [3, WheelEvent.DOM_DELTA_LINE, 3],
      [-500, WheelEvent.DOM_DELTA_PIXEL, -10],
    ] as const) {
      const before = firstRow();
      await act(async () => {
        content.dispatchEvent(new WheelEvent('wheel', { deltaY: delta, deltaMode: mode, cancelable: true }));
      });
      expect(firstRow() - before).toBe(rows);
    }
  });

  it('goes back to every row when a reload brings a short list', async () => {
    const { bridge } = setupScrolled();
    await loadKeys(bridge, many(5000));
    expect(rows().length).toBeLessThan(5000);
    await loadKeys(bridge, many(3));
    expect(rows()).toEqual(['key-1', 'key-2', 'key-3']);
    expect(q('.keys-list')!.style.paddingTop).toBe('');
  });
});
