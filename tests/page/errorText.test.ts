// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { errorText } from '../../ui/src/errorText';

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
