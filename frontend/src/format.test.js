import { describe, expect, it } from 'vitest';
import { formatSize } from './format.js';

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
