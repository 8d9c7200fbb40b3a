// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { LOG_LINES } from '../../ui/src/limits';
import { LogRing } from '../../ui/src/logRing';

/**
 * Reference form of the buffer rule: the last LOG_LINES - 1 lines plus the new one.
 * LogRing must agree with it line for line.
 */
function appendLog(buffer: readonly string[], line: string): string[] {
  const keep = buffer.length >= LOG_LINES ? buffer.slice(buffer.length - (LOG_LINES - 1)) : buffer.slice();
  keep.push(line);
  return keep;
}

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

  it('keeps the bound of lines, dropping the oldest once full', () => {
    let buf: string[] = [];
    for (const line of lines(1, LOG_LINES + 1)) buf = appendLog(buf, line);
    expect(buf).toHaveLength(LOG_LINES);
    expect(buf[0]).toBe('[OUT] line 2');
    expect(buf[LOG_LINES - 1]).toBe(`[OUT] line ${LOG_LINES + 1}`);
  });

  it('does not change the buffer it was given', () => {
    const buf = lines(1, LOG_LINES);
    appendLog(buf, 'x');
    expect(buf).toEqual(lines(1, LOG_LINES));
  });
});

describe('LogRing', () => {
  it.each([1, LOG_LINES - 1, LOG_LINES, LOG_LINES + 1, LOG_LINES * 3 + 1, LOG_LINES * 100])(
    'after %i lines matches the reference buffer',
    (n) => {
    const ring = new LogRing();
    let reference: string[] = [];
    for (const line of lines(1, n)) {
      ring.push(line);
      reference = appendLog(reference, line);
    }
    expect(ring.toArray()).toEqual(reference);
    expect(ring.length).toBe(Math.min(n, LOG_LINES));
    expect(ring.firstId).toBe(n - ring.length);
    },
  );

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
