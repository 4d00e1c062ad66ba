// The performance charts' arithmetic and texts, kept apart from drawing so that each rule can be
// tested: geometry, value axis, time labels, line pieces, hover and corner texts, events.

import { formatDateTime, formatTime, formatWeekdayTime } from '../format.js';

export const WIDTH = 760;
export const HEIGHT = 150;
// The left margin holds value labels with their unit, up to ten characters ("12345.6 MB").
export const MARGIN = { left: 68, right: 8, top: 10, bottom: 22 };
export const PLOT_W = WIDTH - MARGIN.left - MARGIN.right;
export const PLOT_H = HEIGHT - MARGIN.top - MARGIN.bottom;

// Top of the value axis: 1.1 × the largest value, at least 1; for whole numbers at least 4 and
// rounded up.
export function axisMax(values, whole) {
  const largest = values.reduce((m, v) => (v == null ? m : Math.max(m, v)), 0);
  const top = 1.1 * largest;
  return whole ? Math.max(4, Math.ceil(top)) : Math.max(1, top);
}

export const xOf = (ts, from, to) => MARGIN.left + (to > from ? ((ts - from) / (to - from)) * PLOT_W : 0);
export const yOf = (v, max) => MARGIN.top + (1 - v / max) * PLOT_H;
// The time under a horizontal position of the drawing.
export const tsAt = (x, from, to) => from + ((x - MARGIN.left) / PLOT_W) * (to - from);

// Five labels at 0, ¼, ½, ¾ and the end of the view, the last "now"; the week as weekday and hour.
export function timeLabels(from, to, range) {
  return [0, 0.25, 0.5, 0.75, 1].map((f) => {
    const ts = from + f * (to - from);
    const x = xOf(ts, from, to);
    if (f === 1) return { x, text: 'now' };
    if (range !== '7d') return { x, text: formatTime(ts) };
    const hour = new Date(ts * 1000);
    hour.setMinutes(0, 0, 0);
    return { x, text: formatWeekdayTime(hour) };
  });
}

// Runs of drawable samples: a run ends at a missing value and where two samples lie more than
// three steps apart. Each sample is {ts, v}.
export function pieces(points, key, step) {
  const out = [];
  let run = [];
  let prev = null;
  for (const p of points) {
    const v = p[key];
    if (v == null) {
      if (run.length) out.push(run);
      run = [];
      prev = null;
      continue;
    }
    if (prev != null && p.ts - prev > 3 * step) {
      out.push(run);
      run = [];
    }
    run.push({ ts: p.ts, v });
    prev = p.ts;
  }
  if (run.length) out.push(run);
  return out;
}

export function formatValue(v, whole) {
  if (whole) return String(Math.round(v));
  return String(Math.round(v * 10) / 10);
}

// The sample nearest to ts when it lies within two steps, else null.
export function nearest(points, ts, step) {
  let best = null;
  for (const p of points) if (best == null || Math.abs(p.ts - ts) < Math.abs(best.ts - ts)) best = p;
  return best != null && Math.abs(best.ts - ts) <= 2 * step ? best : null;
}

export function hoverText(points, key, ts, step, unit, whole) {
  const p = nearest(points, ts, step);
  if (!p) return `${formatTime(ts)}: no data`;
  const v = p[key];
  return `${formatTime(p.ts)}: ${v == null ? 'unknown' : formatValue(v, whole) + unit}`;
}

// The corner without hovering: the newest sample's value.
export function cornerText(points, key, unit, whole) {
  if (!points.length) return 'no data';
  const v = points[points.length - 1][key];
  return v == null ? 'now: unknown' : `latest: ${formatValue(v, whole)}${unit}`;
}

const EVENT_LABELS = { crash: 'Crash', autorestart: 'Automatic restart', restart: 'Restart' };

// The events a chart draws (start and stop are not), each with its label.
export function drawnEvents(events) {
  return (events ?? []).filter((e) => e.kind in EVENT_LABELS).map((e) => ({ ...e, label: EVENT_LABELS[e.kind] }));
}

export const eventHint = (e) => `${e.label} ${formatDateTime(e.ts)}${e.detail ? ` — ${e.detail}` : ''}`;
export const eventLine = (e) => `${e.label} — ${formatDateTime(e.ts)}${e.detail ? ` (${e.detail})` : ''}`;

export const playersNote = (points) =>
  points.some((p) => p.players != null)
    ? 'Blank stretches mean the count was unknown, not zero.'
    : "This game doesn't report its player count to Mavol, so there is nothing to graph. Unknown is not zero.";
