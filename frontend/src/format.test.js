import { describe, expect, it } from 'vitest';
import {
  clockTime,
  formatDate,
  formatDateTime,
  formatSize,
  formatTime,
  formatTimeOfDay,
  formatWeekdayTime,
  parseTimeOfDay,
  parseWhole,
  relativeTime,
  serverFieldsProblem,
} from './format.js';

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

describe('parseWhole', () => {
  it.each([
    ['25565', 25565],
    [' 7777 ', 7777],
    ['0', 0],
    ['65535', 65535],
    ['65536', null],
    ['-1', null],
    ['abc', null],
    ['', null],
    ['1.5', null],
    ['7e3', null],
    ['0x50', null],
    ['12abc', null],
    [undefined, null],
  ])('%j in 0..65535 → %j', (text, n) => {
    expect(parseWhole(text, 0, 65535)).toBe(n);
  });
});

describe('serverFieldsProblem', () => {
  const good = { name: 'World', port: '2456', maxPlayers: '10' };
  it('names the first field that would be refused', () => {
    expect(serverFieldsProblem(good, 1)).toBe('');
    expect(serverFieldsProblem({ ...good, port: '0' }, 0)).toBe('');
    expect(serverFieldsProblem({ ...good, port: '0' }, 1)).toBe('Port must be a whole number from 1 to 65535.');
    expect(serverFieldsProblem({ ...good, port: 'abc' }, 0)).toBe('Port must be a whole number from 0 to 65535 (0 = the game’s default).');
    expect(serverFieldsProblem({ ...good, maxPlayers: '-3' }, 1)).toBe('Max players must be a whole number, 0 or more.');
    expect(serverFieldsProblem({ name: ' ', port: 'x', maxPlayers: 'y' }, 1)).toBe('Name your server first.');
  });
});

describe('formatDate and formatDateTime', () => {
  const instant = Date.UTC(2026, 11, 17, 5, 0, 0);

  it('gives one text for the same moment whatever form it arrives in', () => {
    const forms = [instant / 1000, new Date(instant), '2026-12-17T05:00:00Z', '2026-12-17T06:00:00+01:00'];
    const texts = new Set(forms.map(formatDateTime));
    expect(texts.size).toBe(1);
    expect(new Set(forms.map(formatDate)).size).toBe(1);
    const [text] = texts;
    expect(text.startsWith(formatDate(instant / 1000))).toBe(true);
    expect(text.length).toBeGreaterThan(formatDate(instant / 1000).length);
  });

  it.skipIf(Intl.DateTimeFormat().resolvedOptions().locale !== 'en-US')('reads as weekday, date and time in US English', () => {
    const tz = process.env.TZ;
    process.env.TZ = 'UTC';
    try {
      expect(formatDateTime(instant / 1000)).toBe('Thu, Dec 17, 2026, 05:00 AM');
      expect(formatDate(instant / 1000)).toBe('Thu, Dec 17, 2026');
    } finally {
      process.env.TZ = tz;
    }
  });

  it('reads a calendar day as that day here, also west of UTC', () => {
    const tz = process.env.TZ;
    process.env.TZ = 'America/Los_Angeles';
    try {
      expect(formatDate('2026-12-17')).toBe(formatDate(new Date(2026, 11, 17, 12)));
    } finally {
      process.env.TZ = tz;
    }
  });

  it.each([[''], [undefined], [null], ['soon'], ['2026-13-45T99:00:00Z']])('gives nothing for %s', (value) => {
    expect(formatDate(value)).toBe('');
    expect(formatDateTime(value)).toBe('');
  });
});

describe('times of day', () => {
  const inUtc = (fn) => {
    const tz = process.env.TZ;
    process.env.TZ = 'UTC';
    try {
      fn();
    } finally {
      process.env.TZ = tz;
    }
  };

  it('reads a time alone as the date and time text reads it', () => {
    for (const h of [0, 5, 12, 15, 23]) {
      const d = new Date(2026, 11, 17, h, 13, 5);
      expect(formatDateTime(d).endsWith(formatTime(d))).toBe(true);
      expect(formatTimeOfDay(`${h}:13`)).toBe(formatTime(d));
    }
  });

  it.skipIf(Intl.DateTimeFormat().resolvedOptions().locale !== 'en-US')('reads as hours and minutes with AM or PM in US English', () => {
    inUtc(() => {
      const instant = Date.UTC(2026, 11, 17, 15, 13, 5) / 1000;
      expect(formatTime(instant)).toBe('03:13 PM');
      expect(clockTime('2026-12-17T15:13:05Z')).toBe('03:13:05 PM');
      expect(formatWeekdayTime(instant)).toBe('Thu 03:13 PM');
    });
    expect(formatTimeOfDay('05:00')).toBe('05:00 AM');
    expect(formatTimeOfDay('00:30')).toBe('12:30 AM');
  });

  it.each([['24:00'], ['7:60'], ['noon'], ['']])('keeps %j, which is no time of day, as it is', (text) => {
    expect(formatTimeOfDay(text)).toBe(text);
  });

  it('gives nothing for a time that does not parse', () => {
    expect(formatTime('soon')).toBe('');
    expect(clockTime('')).toBe('');
  });

  // A time field shows the pages' form and must read it back, whatever the system's locale.
  it.each([[undefined], ['en-US'], ['en-GB'], ['en-CA'], ['de'], ['ko'], ['ar-EG'], ['hi']])(
    'reads back every time of day it shows (%s)',
    (locale) => {
      const wrong = [];
      for (let m = 0; m < 24 * 60; m++) {
        const hhmm = `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;
        const shown = formatTimeOfDay(hhmm, locale);
        if (parseTimeOfDay(shown, locale) !== hhmm) wrong.push(`${hhmm} shown as ${shown}`);
      }
      expect(wrong).toEqual([]);
    },
  );

  it.each([
    ['16:30', '16:30'],
    [' 4:05 ', '04:05'],
    ['16.30', '16:30'],
    ['4:30pm', '16:30'],
    ['4:30 P.M.', '16:30'],
    ['4 pm', '16:00'],
    ['12:15 am', '00:15'],
    ['12 PM', '12:00'],
    ['0:00', '00:00'],
    ['7', '07:00'],
    ['24:00', null],
    ['7:60', null],
    ['13:00 PM', null],
    ['0 AM', null],
    ['1630', null],
    ['4:5', null],
    ['noon', null],
    ['4:30 later', null],
    ['', null],
  ])('reads %j typed as %j', (typed, hhmm) => {
    expect(parseTimeOfDay(typed, 'en-US')).toBe(hhmm);
  });
});
