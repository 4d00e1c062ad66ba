import { useEffect, useState } from 'react';
import { GetServers, GetSystemInfo } from '../api.js';
import StatusLight from '../components/StatusLight.jsx';

export const DASHBOARD_REFRESH_MS = 3000;

const isUp = (s) => s.status === 'running' || s.status === 'starting';

function Meter({ label, value, percent }) {
  const p = Math.max(0, Math.min(100, Number(percent) || 0));
  return (
    <div className="meter">
      <div className="meter-head">
        <span>{label}</span>
        <span className="mono">{value}</span>
      </div>
      <div className={`meter-bar${p > 88 ? ' hot' : ''}`}>
        <div className="meter-fill" style={{ width: `${p}%` }} />
      </div>
    </div>
  );
}

export default function Dashboard({ onOpenServer }) {
  const [servers, setServers] = useState([]);
  const [info, setInfo] = useState(null);

  useEffect(() => {
    let live = true;
    const load = () => {
      GetServers().then((l) => live && setServers(Array.isArray(l) ? l : []), () => {});
      GetSystemInfo().then((i) => live && setInfo(i ?? null), () => {});
    };
    load();
    const t = setInterval(load, DASHBOARD_REFRESH_MS);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, []);

  const running = servers.filter(isUp);
  const players = servers.reduce((sum, s) => sum + Math.max(0, Number(s.playerCount) || 0), 0);
  const sub = info?.hostname ? `${info.hostname} · ${info.os}` : 'Your control deck';
  const gb = (mb) => (Number(mb || 0) / 1024).toFixed(1);

  return (
    <section className="page">
      <header className="page-head">
        <div>
          <h1>Dashboard</h1>
          <p className="sub">{sub}</p>
        </div>
      </header>
      <div className="figures">
        <div className="figure">
          <div className="figure-value">{servers.length}</div>
          <div className="figure-label">Servers</div>
        </div>
        <div className="figure">
          <div className="figure-value">{running.length}</div>
          <div className="figure-label">Running</div>
        </div>
        <div className="figure">
          <div className="figure-value">{players}</div>
          <div className="figure-label">Players online</div>
        </div>
      </div>
      <div className="cols">
        <div className="card">
          <h2 className="card-title">Host resources</h2>
          <Meter label="CPU" value={`${Math.round(info?.cpuPercent ?? 0)}%`} percent={info?.cpuPercent} />
          <Meter label="Memory" value={`${gb(info?.memUsedMb)} / ${gb(info?.memTotalMb)} GB`} percent={info?.memPercent} />
          <Meter
            label="Disk"
            value={`${Math.round(info?.diskUsedGb ?? 0)} / ${Math.round(info?.diskTotalGb ?? 0)} GB`}
            percent={info?.diskPercent}
          />
        </div>
        <div className="card">
          <h2 className="card-title">
            Running now <span className="dim">{running.length} active</span>
          </h2>
          {running.length === 0 ? (
            <p className="empty">No servers are running.</p>
          ) : (
            <ul className="list">
              {running.map((s) => (
                <li key={s.id}>
                  <button type="button" className="list-row list-button" onClick={() => onOpenServer(s.id)}>
                    <StatusLight status={s.status} />
                    <span className="grow ellipsis" title={s.name}>
                      {s.name}
                    </span>
                    <span className="dim">
                      {s.playerCount < 0
                        ? 'player count unavailable'
                        : `${s.playerCount}/${s.maxPlayers > 0 ? s.maxPlayers : '∞'} players`}
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      </div>
    </section>
  );
}
