// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { LOG_LINES } from '../../ui/src/limits';
import { badgeText, logLineClass, padLineNumber } from '../../ui/src/logFormat';

describe('logLineClass', () => {
  it.each([
    ['[OUT] hello', null],
    ['[ERR] boom', 'log-err'],
    ['[LOG] info', 'log-info'],
    ['[LOG] then [ERR] later', 'log-err'],
    ['[OUT] upstream said [ERR] inside', 'log-err'],
    ['[OUT] mentions [LOG] inside', 'log-info'],
    ['no prefix at all', null],
    ['[err] lower case is not a marker', null],
    ['', null],
  ])('%j -> %s', (line, cls) => {
    expect(logLineClass(line)).toBe(cls);
  });
});

describe('padLineNumber', () => {
  it.each([
    [1, '   1'],
    [42, '  42'],
    [999, ' 999'],
    [1000, '1000'],
  ])('%i -> %j', (n, text) => {
    expect(padLineNumber(n)).toBe(text);
  });
});

describe('badgeText', () => {
  it.each([
    [0, null],
    [1, '1'],
    [LOG_LINES - 1, String(LOG_LINES - 1)],
    [LOG_LINES, `${LOG_LINES - 1}+`],
  ])('%i lines -> %j', (n, text) => {
    expect(badgeText(n)).toBe(text);
  });
});
