import { describe, expect, it } from 'vitest';
import { SLICE_FROM_LENGTH, StringArrayReader, parseStringArray } from '../../ui/src/jsonStringArray';

// Strings whose JSON form holds every kind of escape, and text that only
// looks like one.
const TRICKY = [
  '',
  'plain',
  'quote " inside',
  'back\\slash',
  'ends with a backslash \\',
  '\\"',
  '\\\\"\\',
  'tab\tnew\nline\rcr\bback\fform',
  '\u0000\u0001\u001f\u007f',
  'caf\u00e9 \u20ac \u4e2d\u6587',
  'pair \u{1F600} \u{10FFFF}',
  'lone \ud800 and \udfff',
  '\u2028\u2029',
  '/slash/ and <\/script>',
  '  spaced  ',
  '[1, "a"]',
  ',',
];

// JSON texts of the same list written in different ways.
function texts(list: string[]): Array<[string, string]> {
  const escapedEverything = `[${list
    .map((s) => `"${Array.from(s, (ch) => ch.split('').map((u) => `\\u${u.charCodeAt(0).toString(16).padStart(4, '0')}`).join('')).join('')}"`)
    .join(',')}]`;
  return [
    ['compact', JSON.stringify(list)],
    ['with white space', ` \n[ ${list.map((s) => JSON.stringify(s)).join(' ,\r\n\t')} ] \n`],
    ['every character escaped, in upper and lower case', escapedEverything.replace(/\\u00([a-f])/g, (_, x) => `\\u00${x.toUpperCase()}`)],
  ];
}

describe('StringArrayReader', () => {
  it.each(texts(TRICKY))('reads %s text as JSON.parse does', (_, text) => {
    const reader = new StringArrayReader(text);
    expect(reader.step()).toBe(true);
    expect(reader.values).toEqual(JSON.parse(text));
  });

  it('gives the same list when read a slice at a time', () => {
    const list = Array.from({ length: 5000 }, (_, i) => (i % 7 === 0 ? TRICKY[i % TRICKY.length]! : `key-${i}`));
    const reader = new StringArrayReader(JSON.stringify(list));
    let slices = 0;
    while (!reader.step(-Infinity)) slices++;
    expect(slices).toBeGreaterThan(5);
    expect(reader.values).toEqual(list);
  });

  it.each([
    ['empty', '[]', []],
    ['empty with white space', ' [ ] ', []],
  ])('%s array', (_, text, expected) => {
    const reader = new StringArrayReader(text);
    expect(reader.step()).toBe(true);
    expect(reader.values).toEqual(expected);
  });

  it.each([
    ['not an array', '"a"'],
    ['a number inside', '["a", 1]'],
    ['a missing comma', '["a" "b"]'],
    ['a trailing comma', '["a",]'],
    ['no end', '["a"'],
    ['an open string', '["a'],
    ['an open escape', '["a\\'],
    ['text after the end', '["a"] x'],
    ['nothing', ''],
  ])('refuses %s', (_, text) => {
    expect(() => new StringArrayReader(text).step()).toThrow(SyntaxError);
  });

  it.each([
    // Raw control characters inside a string, with and without an escape
    // elsewhere in it, and after a string that reads well.
    ['a raw tab', '["a\tb"]'],
    ['a raw line feed', '["ok", "a\nb"]'],
    ['a raw U+0000', '["\u0000"]'],
    ['a raw U+001F beside an escape', '["\\n\u001f"]'],
    ['a raw carriage return at the end', '["x\r"]'],
  ])('refuses %s, as JSON.parse does', (_, text) => {
    expect(() => JSON.parse(text)).toThrow(SyntaxError);
    expect(() => new StringArrayReader(text).step()).toThrow(SyntaxError);
  });

  it('takes control characters between the strings, as JSON.parse does', () => {
    const text = '[\t"a",\r\n"b"\n]';
    const reader = new StringArrayReader(text);
    expect(reader.step()).toBe(true);
    expect(reader.values).toEqual(JSON.parse(text));
  });
});

describe('parseStringArray', () => {
  it.each<[string, string]>([
    ['a short list', JSON.stringify(TRICKY)],
    ['a long list, read in slices', JSON.stringify(Array.from({ length: 20_000 }, (_, i) => `${TRICKY[i % TRICKY.length]}${i}`))],
    ['another long value, parsed whole', JSON.stringify({ keys: 'x'.repeat(SLICE_FROM_LENGTH) })],
  ])('%s gives what JSON.parse gives', async (_, text) => {
    await expect(parseStringArray(text)).resolves.toEqual(JSON.parse(text));
  });

  it.each([
    ['an unfinished array', `["${'a'.repeat(SLICE_FROM_LENGTH)}", 1`],
    ['a raw control character in a long list', JSON.stringify(['a'.repeat(SLICE_FROM_LENGTH), 'b']).replace('b', 'b\u0007')],
  ])('rejects %s, as JSON.parse does', async (_, text) => {
    expect(() => JSON.parse(text)).toThrow(SyntaxError);
    await expect(parseStringArray(text)).rejects.toThrow(SyntaxError);
  });
});
