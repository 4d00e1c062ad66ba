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
// no clock change can move it; the text as given when it is not a time of day.
export function formatTimeOfDay(hhmm) {
  const m = /^(\d{1,2}):(\d{2})$/.exec(hhmm);
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return hhmm;
  return new Date(Date.UTC(2000, 0, 1, Number(m[1]), Number(m[2]))).toLocaleString(undefined, { ...TIME, timeZone: 'UTC' });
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
