import { describe, expect, it } from 'vitest';
import {
  MARGIN,
  PLOT_W,
  axisMax,
  cornerText,
  drawnEvents,
  eventHint,
  eventLine,
  hoverText,
  nearest,
  pieces,
  playersNote,
  timeLabels,
} from './perfChart.js';
import { formatDateTime, formatTime, formatWeekdayTime } from '../format.js';

// A local time as Unix seconds, so that labels do not depend on the machine's zone.
const at = (y, mo, d, h, mi, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime() / 1000;

describe('value axis', () => {
  it.each([
    [[], false, 1],
    [[0.5, null], false, 1],
    [[10, 50, null], false, 55],
    [[], true, 4],
    [[2, null], true, 4],
    [[5], true, 6],
    [[10], true, 11],
  ])('%j (whole %s) tops at %d', (values, whole, top) => {
    expect(axisMax(values, whole)).toBeCloseTo(top, 9);
  });
});

describe('time labels', () => {
  it('has five labels over the view, the last "now"', () => {
    const to = at(2026, 12, 15, 13, 0);
    const labels = timeLabels(to - 3600, to, '1h');
    expect(labels.map((l) => l.text)).toEqual([...[0, 15, 30, 45].map((m) => formatTime(at(2026, 12, 15, 12, m))), 'now']);
    expect(labels[0].x).toBe(MARGIN.left);
    expect(labels[4].x).toBe(MARGIN.left + PLOT_W);
  });
  it('names weekday and hour for the week', () => {
    const to = at(2026, 12, 15, 13, 0); // a Tuesday
    // The quarters of the week before Tuesday 13:00, each on its hour.
    const hours = [[8, 13], [10, 7], [12, 1], [13, 19]].map(([d, h]) => formatWeekdayTime(new Date(2026, 11, d, h)));
    expect(timeLabels(to - 7 * 86400, to, '7d').map((l) => l.text)).toEqual([...hours, 'now']);
  });
});

describe('line pieces', () => {
  const p = (ts, cpu, players = 1) => ({ ts, cpu, players });
  it('breaks at a missing value and at a gap over three steps; a lone point is its own piece', () => {
    const points = [p(0, 1), p(15, 2), p(30, 3, null), p(45, 4), p(60, 5), p(105, 6), p(151, 7), p(400, 8)];
    expect(pieces(points, 'players', 15).map((r) => r.map((q) => q.ts))).toEqual([[0, 15], [45, 60, 105], [151], [400]]);
    expect(pieces(points, 'cpu', 15).map((r) => r.map((q) => q.ts))).toEqual([[0, 15, 30, 45, 60, 105], [151], [400]]);
    expect(pieces([], 'cpu', 15)).toEqual([]);
  });
});

describe('hover and corner', () => {
  const base = at(2026, 12, 15, 12, 0);
  const points = [
    { ts: base, cpu: 12.34, players: null },
    { ts: base + 15, cpu: 50, players: 3 },
  ];
  it('takes the nearest sample within two steps', () => {
    expect(nearest(points, base + 9, 15).ts).toBe(base + 15);
    expect(nearest(points, base + 45, 15).ts).toBe(base + 15);
    expect(nearest(points, base + 46, 15)).toBeNull();
    expect(hoverText(points, 'cpu', base + 2, 15, '%', false)).toBe(`${formatTime(base)}: 12.3%`);
    expect(hoverText(points, 'players', base + 2, 15, '', true)).toBe(`${formatTime(base)}: unknown`);
    expect(hoverText(points, 'cpu', base + 120, 15, '%', false)).toBe(`${formatTime(base + 120)}: no data`);
  });
  it('shows the latest value, an unknown newest value, or no data', () => {
    expect(cornerText(points, 'cpu', '%', false)).toBe('latest: 50%');
    expect(cornerText(points, 'players', '', true)).toBe('latest: 3');
    expect(cornerText([points[0]], 'players', '', true)).toBe('now: unknown');
    expect(cornerText([], 'cpu', '%', false)).toBe('no data');
  });
});

describe('events and notes', () => {
  const ts = at(2026, 12, 15, 9, 5);
  it('draws crashes and restarts only, with their hints and list lines', () => {
    const events = drawnEvents([
      { ts, kind: 'start', detail: '' },
      { ts, kind: 'crash', detail: 'exit code 3' },
      { ts, kind: 'autorestart', detail: 'attempt 1 of 3' },
      { ts, kind: 'restart', detail: '' },
      { ts, kind: 'stop', detail: '' },
    ]);
    expect(events.map((e) => e.label)).toEqual(['Crash', 'Automatic restart', 'Restart']);
    const when = formatDateTime(ts);
    expect(eventHint(events[0])).toBe(`Crash ${when} — exit code 3`);
    expect(eventHint(events[2])).toBe(`Restart ${when}`);
    expect(eventLine(events[1])).toBe(`Automatic restart — ${when} (attempt 1 of 3)`);
    expect(eventLine(events[2])).toBe(`Restart — ${when}`);
  });
  it('explains blank stretches or a game without counts', () => {
    expect(playersNote([{ players: null }, { players: 0 }])).toBe('Blank stretches mean the count was unknown, not zero.');
    expect(playersNote([{ players: null }])).toBe(
      "This game doesn't report its player count to Mavol, so there is nothing to graph. Unknown is not zero.",
    );
  });
});
