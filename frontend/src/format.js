// Shared display formats of the interface.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatSize(bytes) {
  let n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  let u = 0;
  while (n >= 1024 && u < UNITS.length - 1) {
    n /= 1024;
    u++;
  }
  return u === 0 ? `${Math.round(n)} B` : `${n.toFixed(1)} ${UNITS[u]}`;
}

// Every page shows dates and times in one form, in the system's locale: a date as weekday, day,
// month and year, a date and time with the hour and minute after it, and a time of day alone as
// that same hour and minute (with seconds for clock times). A value is Unix seconds, a Date, an
// RFC 3339 time or a calendar day "YYYY-MM-DD" (that day here, not at UTC midnight).
const DATE = { weekday: 'short', year: 'numeric', month: 'short', day: 'numeric' };
const TIME = { hour: '2-digit', minute: '2-digit' };
const DATE_TIME = { ...DATE, ...TIME };
const CLOCK = { ...TIME, second: '2-digit' };
const WEEKDAY_TIME = { weekday: 'short', ...TIME };

function toDate(value) {
  if (value instanceof Date) return value;
  if (typeof value === 'number') return new Date(value * 1000);
  if (typeof value !== 'string' || !value) return null;
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  if (day) return new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
  return new Date(value);
}

function formatWith(options, value) {
  const d = toDate(value);
  if (!d || Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(undefined, options);
}

// "" when the value is missing or does not parse.
export const formatDate = (value) => formatWith(DATE, value);
export const formatDateTime = (value) => formatWith(DATE_TIME, value);
export const formatTime = (value) => formatWith(TIME, value);
export const formatWeekdayTime = (value) => formatWith(WEEKDAY_TIME, value);
export const clockTime = (value) => formatWith(CLOCK, value);

// A time of day on no date in particular ("HH:MM" of a schedule, or an hour), read in UTC so that
// no clock change can move it; the text as given when it is not a time of day. `locale` is the
// system's unless given.
export function formatTimeOfDay(hhmm, locale) {
  const m = /^(\d{1,2}):(\d{2})$/.exec(hhmm);
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return hhmm;
  return new Date(Date.UTC(2000, 0, 1, Number(m[1]), Number(m[2]))).toLocaleString(locale, { ...TIME, timeZone: 'UTC' });
}

// Case, spaces, dots and direction marks aside, so that "p.m.", "PM" and "pm" are one word.
const bare = (text) => text.toLowerCase().replace(/[\s.\p{Cf}]/gu, '');

// The locale's digits as ASCII ones, and its words for before and after noon (English ones too).
const wordsOf = new Map();
function timeWords(locale) {
  if (!wordsOf.has(locale)) wordsOf.set(locale, readTimeWords(locale));
  return wordsOf.get(locale);
}
function readTimeWords(locale) {
  const digits = new Map();
  const number = new Intl.NumberFormat(locale, { useGrouping: false });
  for (let d = 0; d <= 9; d++) digits.set(number.format(d), String(d));
  const periods = new Map([
    ['am', 0],
    ['pm', 12],
  ]);
  const hour12 = new Intl.DateTimeFormat(locale, { hour: 'numeric', hour12: true, timeZone: 'UTC' });
  for (const [hour, add] of [
    [1, 0],
    [13, 12],
  ]) {
    const word = hour12.formatToParts(new Date(Date.UTC(2000, 0, 1, hour))).find((p) => p.type === 'dayPeriod');
    if (word) periods.set(bare(word.value), add);
  }
  return { digits, periods };
}

// The "HH:MM" of a time of day typed as the pages show one ("04:30 PM", "16:30") or as people
// type one ("4:30pm", "16.30", "4 pm"); null when the text is no time of day.
export function parseTimeOfDay(text, locale) {
  const { digits, periods } = timeWords(locale);
  const ascii = String(text ?? '').replace(/\p{Nd}/gu, (d) => digits.get(d) ?? d);
  const m = /^(.*?)(\d{1,2})(?:\s*[:.]\s*(\d{2}))?(\D*)$/su.exec(ascii);
  if (!m) return null;
  let hour = Number(m[2]);
  const minute = m[3] === undefined ? 0 : Number(m[3]);
  const word = bare(m[1] + m[4]);
  if (minute > 59) return null;
  if (word) {
    if (!periods.has(word) || hour < 1 || hour > 12) return null;
    hour = (hour % 12) + periods.get(word);
  } else if (hour > 23) return null;
  return `${String(hour).padStart(2, '0')}:${String(minute).padStart(2, '0')}`;
}

export function errorText(err) {
  if (err instanceof Error) return err.message;
  return String(err);
}

// "{n} word" with a plural s unless n is 1.
export function plural(n, word) {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

// Statuses during which a server process exists.
export const isActive = (status) => status === 'running' || status === 'starting' || status === 'stopping';

// "just now", "{n}m ago", "{n}h ago" or "{n}d ago" for an RFC 3339 time; "" when it does not parse.
// A time slightly ahead of this machine's clock reads as "just now".
export function relativeTime(value, now = Date.now()) {
  const t = Date.parse(value);
  if (Number.isNaN(t)) return '';
  const s = Math.floor((now - t) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

// What the application shows in place of a stored secret. Sending it back unchanged keeps the secret.
export const SECRET_MASK = '\u2022'.repeat(8);

// A whole number typed into a field, within [min, max]; null for anything else ("", "abc", "1.5",
// "7e3"). Number fields are plain text fields, so that a refused value gets the page's message
// instead of a browser check that blocks the form without one.
export function parseWhole(text, min, max) {
  const t = String(text ?? '').trim();
  if (!/^-?\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= min && n <= max ? n : null;
}

// Why the server fields a form sends would be refused, or "" when they would not. A new server
// may take port 0, which means its game's default.
export function serverFieldsProblem({ name, port, maxPlayers }, minPort) {
  if (!name.trim()) return 'Name your server first.';
  if (parseWhole(port, minPort, 65535) == null)
    return minPort === 0 ? 'Port must be a whole number from 0 to 65535 (0 = the game’s default).' : `Port must be a whole number from ${minPort} to 65535.`;
  if (parseWhole(maxPlayers, 0, Number.MAX_SAFE_INTEGER) == null) return 'Max players must be a whole number, 0 or more.';
  return '';
}
