import { useEffect, useState } from 'react';
import { GetPerformance } from '../api.js';
import { errorText } from '../format.js';
import {
  HEIGHT,
  MARGIN,
  PLOT_H,
  WIDTH,
  axisMax,
  cornerText,
  drawnEvents,
  eventHint,
  eventLine,
  formatValue,
  hoverText,
  pieces,
  playersNote,
  timeLabels,
  tsAt,
  xOf,
  yOf,
} from './perfChart.js';

const RANGES = ['1h', '24h', '7d'];
const POLL_MS = { '1h': 15000, '24h': 60000, '7d': 60000 };

function Chart({ title, unit, note, keyName, whole, view }) {
  const [hoverTs, setHoverTs] = useState(null);
  const { from, to, step, points } = view;
  const max = axisMax(
    points.map((p) => p[keyName]),
    whole,
  );
  const runs = pieces(points, keyName, step);
  const newest = [...points].reverse().find((p) => p[keyName] != null);
  const events = drawnEvents(view.events);
  const grid = [0, max / 2, max];

  function onMove(e) {
    const box = e.currentTarget.getBoundingClientRect();
    if (!box.width) return;
    const x = ((e.clientX - box.left) / box.width) * WIDTH;
    setHoverTs(tsAt(x, from, to));
  }

  const corner = hoverTs == null ? cornerText(points, keyName, unit, whole) : hoverText(points, keyName, hoverTs, step, unit, whole);

  return (
    <div className="card perf-chart" aria-label={title} role="group">
      <div className="perf-head">
        <h3>{title}</h3>
        <span className="dim mono perf-corner">{corner}</span>
      </div>
      {note && <p className="hint">{note}</p>}
      <svg viewBox={`0 0 ${WIDTH} ${HEIGHT}`} className="perf-svg" onMouseMove={onMove} onMouseLeave={() => setHoverTs(null)}>
        {grid.map((v, i) => (
          <g key={i} className="perf-grid">
            <line x1={MARGIN.left} x2={WIDTH - MARGIN.right} y1={yOf(v, max)} y2={yOf(v, max)} />
            <text x={MARGIN.left - 6} y={yOf(v, max) + 4} textAnchor="end">
              {formatValue(v, whole) + unit}
            </text>
          </g>
        ))}
        {timeLabels(from, to, view.range).map((l, i) => (
          <text key={i} className="perf-time" x={l.x} y={HEIGHT - 6} textAnchor={i === 0 ? 'start' : i === 4 ? 'end' : 'middle'}>
            {l.text}
          </text>
        ))}
        {events.map((e, i) => (
          <line
            key={`e${i}`}
            className={`perf-event perf-event-${e.kind}`}
            x1={xOf(e.ts, from, to)}
            x2={xOf(e.ts, from, to)}
            y1={MARGIN.top}
            y2={MARGIN.top + PLOT_H}
          >
            <title>{eventHint(e)}</title>
          </line>
        ))}
        {runs.map((run, i) =>
          run.length === 1 ? (
            <circle key={`r${i}`} className="perf-dot" cx={xOf(run[0].ts, from, to)} cy={yOf(run[0].v, max)} r="2.5" />
          ) : (
            <polyline
              key={`r${i}`}
              className="perf-line"
              points={run.map((p) => `${xOf(p.ts, from, to).toFixed(1)},${yOf(p.v, max).toFixed(1)}`).join(' ')}
            />
          ),
        )}
        {newest && <circle className="perf-dot perf-newest" cx={xOf(newest.ts, from, to)} cy={yOf(newest[keyName], max)} r="3.5" />}
      </svg>
    </div>
  );
}

export default function PerformanceTab({ server }) {
  const id = server.id;
  const [range, setRange] = useState('1h');
  const [view, setView] = useState(null);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    const load = () =>
      GetPerformance(id, range).then(
        (v) => {
          if (!live) return;
          setError('');
          setView(v);
        },
        (err) => live && setError(errorText(err)),
      );
    load();
    const timer = setInterval(load, POLL_MS[range]);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [id, range]);

  const points = Array.isArray(view?.points) ? view.points : [];
  const shown = view && view.range === range ? { ...view, points, events: Array.isArray(view.events) ? view.events : [] } : null;
  const listed = shown ? [...drawnEvents(shown.events)].sort((a, b) => b.ts - a.ts) : [];

  return (
    <div className="perf">
      <div className="perf-ranges" role="group" aria-label="Range">
        {RANGES.map((r) => (
          <button key={r} type="button" className={`btn btn-small${r === range ? ' btn-primary' : ''}`} aria-pressed={r === range} onClick={() => setRange(r)}>
            {r}
          </button>
        ))}
      </div>
      <p className="hint">
        Sampled every 15 s while the server runs; older than 24 h is averaged per 5 min; kept 7 days. Gaps mean the server was stopped or
        no data was recorded.
      </p>
      {error && <p className="bad-text">{error}</p>}
      {!error && shown && points.length === 0 && (
        <p className="empty">
          {'No data for this range yet. '}
          {shown.running ? 'The first sample arrives about 15 seconds after start.' : 'Start the server to record performance.'}
        </p>
      )}
      {!error && shown && points.length > 0 && (
        <>
          <Chart title="CPU" unit="%" note="100% = one CPU core" keyName="cpu" view={shown} />
          <Chart title="Memory" unit=" MB" keyName="memMb" view={shown} />
          <Chart title="Players" unit="" note={playersNote(points)} keyName="players" whole view={shown} />
          {listed.length > 0 && (
            <div className="card">
              <h3>Crashes and restarts</h3>
              <ul className="perf-events">
                {listed.map((e, i) => (
                  <li key={i} className={e.kind === 'crash' ? 'bad-text' : 'warn-text'}>
                    {eventLine(e)}
                  </li>
                ))}
              </ul>
            </div>
          )}
        </>
      )}
    </div>
  );
}
