// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  LOG_LIMIT,
  appendLog,
  badgeText,
  errorText,
  formatUptime,
  logLineClass,
  padLineNumber,
} from '../../ui/src/helpers';
import { LogRing } from '../../ui/src/logRing';

describe('formatUptime', () => {
  it.each([
    [0, '0s'],
    [59, '59s'],
    [60, '1m 0s'],
    [61, '1m 1s'],
    [3599, '59m 59s'],
    [3600, '1h 0m 0s'],
    [3660, '1h 1m 0s'],
    [90061, '25h 1m 1s'],
    [360000, '100h 0m 0s'],
  ])('%i seconds -> %s', (secs, text) => {
    expect(formatUptime(secs)).toBe(text);
  });
});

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
    [999, '999'],
    [1000, '999+'],
  ])('%i lines -> %j', (n, text) => {
    expect(badgeText(n)).toBe(text);
  });
});

describe('errorText', () => {
  it.each<[unknown, string]>([
    ['VPN is already running', 'VPN is already running'],
    ['', ''],
    [new Error('socket closed'), 'socket closed'],
    [42, '42'],
    [null, 'null'],
  ])('%j -> %j', (value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

function lines(from: number, to: number): string[] {
  const out: string[] = [];
  for (let i = from; i <= to; i++) out.push(`[OUT] line ${i}`);
  return out;
}

describe('appendLog', () => {
  it('appends while below the bound', () => {
    expect(appendLog(['a'], 'b')).toEqual(['a', 'b']);
    expect(appendLog([], 'a')).toEqual(['a']);
  });

  it('keeps 1000 lines, dropping the oldest once full', () => {
    let buf: string[] = [];
    for (const line of lines(1, 1001)) buf = appendLog(buf, line);
    expect(buf).toHaveLength(LOG_LIMIT);
    expect(buf[0]).toBe('[OUT] line 2');
    expect(buf[999]).toBe('[OUT] line 1001');
  });

  it('does not change the buffer it was given', () => {
    const buf = lines(1, 1000);
    appendLog(buf, 'x');
    expect(buf).toEqual(lines(1, 1000));
  });
});

describe('LogRing', () => {
  it.each([1, 999, 1000, 1001, 2500, 100_000])('after %i lines matches the reference buffer', (n) => {
    const ring = new LogRing();
    let reference: string[] = [];
    for (const line of lines(1, n)) {
      ring.push(line);
      reference = appendLog(reference, line);
    }
    expect(ring.toArray()).toEqual(reference);
    expect(ring.length).toBe(Math.min(n, LOG_LIMIT));
    expect(ring.firstId).toBe(n - ring.length);
  });

  it('clear empties it but keeps ids growing', () => {
    const ring = new LogRing(3);
    for (const line of ['a', 'b', 'c', 'd']) ring.push(line);
    expect(ring.firstId).toBe(1);
    ring.clear();
    expect(ring.length).toBe(0);
    expect(ring.toArray()).toEqual([]);
    ring.push('e');
    expect(ring.toArray()).toEqual(['e']);
    expect(ring.firstId).toBe(4);
  });

  it('rejects positions outside the buffer', () => {
    const ring = new LogRing(3);
    ring.push('a');
    expect(() => ring.at(1)).toThrow(RangeError);
    expect(() => ring.at(-1)).toThrow(RangeError);
  });
});
