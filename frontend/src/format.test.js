import { describe, expect, it } from 'vitest';
import { formatSize, relativeTime } from './format.js';

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [undefined, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [3 * 1024 * 1024, '3.0 MB'],
    [5.25 * 1024 ** 3, '5.3 GB'],
    [2 * 1024 ** 5, '2048.0 TB'],
  ])('%s bytes → %s', (n, text) => {
    expect(formatSize(n)).toBe(text);
  });
});

describe('relativeTime', () => {
  const now = Date.UTC(2025, 0, 10, 12, 0, 0);
  const ago = (s) => new Date(now - s * 1000).toISOString();
  it.each([
    [ago(-30), 'just now'],
    [ago(59), 'just now'],
    [ago(60), '1m ago'],
    [ago(3599), '59m ago'],
    [ago(3600), '1h ago'],
    [ago(86399), '23h ago'],
    [ago(86400 * 3), '3d ago'],
    ['not a time', ''],
  ])('%s → %j', (value, text) => {
    expect(relativeTime(value, now)).toBe(text);
  });
});
