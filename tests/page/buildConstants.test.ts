// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { parseShownName } from '../../ui/buildConstants.ts';
import { parseLimits } from '../../ui/sharedLimits.ts';

describe('parseShownName', () => {
  it.each([
    ['set(TARNO_SHOWN_NAME tarno)', 'tarno'],
    ['project(x)\n  set( TARNO_SHOWN_NAME  other-name )', 'other-name'],
    ['# set(TARNO_SHOWN_NAME old)\nset(TARNO_SHOWN_NAME new)', 'new'],
  ])('%j -> %s', (text, name) => {
    expect(parseShownName(text)).toBe(name);
  });

  it.each([
    ['no such set()', 'set(TARNO_APPLICATION_ID dev.tarno.gui)'],
    ['a name that only ends like it', 'set(XTARNO_SHOWN_NAME tarno)'],
  ])('refuses %s', (_name, text) => {
    expect(() => parseShownName(text)).toThrow('TARNO_SHOWN_NAME');
  });
});

describe('parseLimits', () => {
  it('reads an object of positive whole numbers', () => {
    expect(parseLimits('{"log_lines": 1000, "stop_grace_ms": 3000}')).toEqual({ log_lines: 1000, stop_grace_ms: 3000 });
  });

  it.each([
    ['an array', '[1000]', 'no object'],
    ['a text figure', '{"log_lines": "1000"}', 'log_lines'],
    ['a fraction', '{"log_lines": 1.5}', 'log_lines'],
    ['zero', '{"settings_depth": 0}', 'settings_depth'],
    ['a negative figure', '{"stop_grace_ms": -1}', 'stop_grace_ms'],
  ])('refuses %s', (_name, text, message) => {
    expect(() => parseLimits(text)).toThrow(message);
  });
});
