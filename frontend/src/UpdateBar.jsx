import { useCallback, useEffect, useState } from 'react';
import {
  CancelScheduledUpdate,
  GetOccupiedServers,
  GetPendingUpdate,
  GetSelfUpdatePrefs,
  InstallUpdate,
  ScheduleUpdate,
  SetUpdateWhenEmpty,
  SnoozeUpdate,
  on,
} from './api.js';
import { useToast } from './components/Toast.jsx';
import { formatDateTime, formatSize } from './format.js';

export const PREFS_REFRESH_MS = 60_000;

const two = (n) => String(n).padStart(2, '0');

// RFC 3339 in local time with its offset, as the application parses it.
export function rfc3339(d) {
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  const a = Math.abs(off);
  return (
    `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}${sign}${two(Math.floor(a / 60))}:${two(a % 60)}`
  );
}

// The value of a datetime-local input.
function localInput(d) {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

// The next moment at hour:00 after now (today when still ahead, else tomorrow).
export function nextAt(hour, now = new Date()) {
  const d = new Date(now);
  d.setHours(hour, 0, 0, 0);
  if (d <= now) d.setDate(d.getDate() + 1);
  return d;
}

function progressText(p) {
  if (!p) return '';
  switch (p.stage) {
    case 'downloading':
      if (p.total > 0) return `Downloading… ${Math.round((p.done * 100) / p.total)}%`;
      return p.done > 0 ? `Downloading… ${formatSize(p.done)}` : 'Downloading…';
    case 'verified':
      return 'Verified.';
    case 'warning':
      return `Players warned — updating in ${p.done} minute${p.done === 1 ? '' : 's'}…`;
    case 'installing':
      return 'Installing — Mavol will close and restart…';
    default:
      return '';
  }
}

const inProgress = (p) => Boolean(p) && p.stage !== 'error' && p.stage !== 'waiting';

function occupiedLabel(s) {
  return s.players < 0 ? `${s.name} (Mavol can't see players)` : `${s.name} (${s.players} player${s.players === 1 ? '' : 's'})`;
}

export default function UpdateBar({ user }) {
  const toast = useToast();
  const admin = user?.role === 'admin';
  const [update, setUpdate] = useState(null);
  const [prefs, setPrefs] = useState(null);
  const [progress, setProgress] = useState(null);
  const [notes, setNotes] = useState(false);
  // Which panel is open: 'remind', 'schedule' or 'occupied'.
  const [panel, setPanel] = useState(null);
  const [occupied, setOccupied] = useState([]);
  const [when, setWhen] = useState(() => localInput(nextAt(4)));
  const [force, setForce] = useState(false);

  const loadPrefs = useCallback(() => GetSelfUpdatePrefs().then((p) => setPrefs(p ?? null), () => {}), []);

  useEffect(() => {
    GetPendingUpdate().then((u) => u?.available && setUpdate(u), () => {});
    loadPrefs();
    const timer = setInterval(loadPrefs, PREFS_REFRESH_MS);
    const offAvailable = on('appupdate:available', (info) => {
      if (info?.available) setUpdate(info);
      loadPrefs();
    });
    const offProgress = on('appupdate:progress', (p) => {
      if (!p || typeof p !== 'object') return;
      setProgress(p);
      if (p.stage === 'error') toast.error(`Update failed: ${p.error}`);
    });
    return () => {
      clearInterval(timer);
      offAvailable();
      offProgress();
    };
  }, [loadPrefs, toast]);

  if (!update?.available) return null;
  const busy = inProgress(progress);
  if (prefs?.snoozeUntil && !busy) return null;

  async function install(warn) {
    setPanel(null);
    setProgress({ stage: 'downloading', done: 0, total: -1 });
    try {
      await InstallUpdate(warn);
    } catch (err) {
      setProgress(null);
      toast.error(err);
    }
  }

  async function updateNow() {
    let servers = [];
    try {
      servers = (await GetOccupiedServers()) ?? [];
    } catch (err) {
      toast.error(err);
      return;
    }
    if (servers.length === 0) {
      if (window.confirm(`Install Mavol ${update.version} now? Running servers will be stopped and Mavol will restart.`))
        install(false);
      return;
    }
    setOccupied(servers);
    setPanel('occupied');
  }

  async function remind(at) {
    setPanel(null);
    try {
      await SnoozeUpdate(rfc3339(at));
      toast.ok(`Reminder set for ${formatDateTime(at)}`);
      loadPrefs();
    } catch (err) {
      toast.error(err);
    }
  }

  async function schedule() {
    const at = new Date(when);
    // A time already gone would install as soon as the servers empty, not when the user chose.
    if (!when || Number.isNaN(at.getTime()) || at <= new Date()) {
      toast.error('Pick a valid time');
      return;
    }
    try {
      await ScheduleUpdate(rfc3339(at), force);
      toast.ok(`Update scheduled for ${formatDateTime(at)}`);
      setPanel(null);
      loadPrefs();
    } catch (err) {
      toast.error(err);
    }
  }

  async function cancelSchedule() {
    try {
      await CancelScheduledUpdate();
      loadPrefs();
    } catch (err) {
      toast.error(err);
    }
  }

  async function whenEmpty(on) {
    setPrefs((p) => ({ ...(p ?? {}), whenEmpty: on }));
    try {
      await SetUpdateWhenEmpty(on);
    } catch (err) {
      setPrefs((p) => ({ ...(p ?? {}), whenEmpty: !on }));
      toast.error(err);
    }
  }

  let status = progressText(busy ? progress : null);
  if (!status && prefs?.scheduledAt) {
    status = `Update scheduled for ${formatDateTime(prefs.scheduledAt)}`;
    status += prefs.force ? ' (will update even if players are online).' : ' — it waits until no players are online.';
    if (progress?.stage === 'waiting' && Array.isArray(progress.servers) && progress.servers.length > 0) {
      const names = progress.servers.map((s) => (s.players < 0 ? `${s.name} (players unknown)` : `${s.name} (${s.players})`));
      status += ` Waiting on: ${names.join(', ')}.`;
    }
  }

  const openSchedule = (withForce) => {
    setForce(withForce);
    setPanel('schedule');
  };

  return (
    <div className="banner banner-info update-bar" role="region" aria-label="Mavol update">
      <div className="banner-main">
        <div className="banner-text">
          <div className="banner-title">{`Mavol ${update.version} is available (you have ${update.currentVersion}).`}</div>
          {status && <div className="banner-line update-status">{status}</div>}
        </div>
        <div className="update-actions">
          <button type="button" className="btn btn-small btn-ghost" onClick={() => setNotes(!notes)}>
            {notes ? 'Hide notes' : "What's new"}
          </button>
          <button type="button" className="btn btn-small" onClick={() => setPanel(panel === 'remind' ? null : 'remind')}>
            Remind me later
          </button>
          {admin && (
            <button type="button" className="btn btn-small" onClick={() => (panel === 'schedule' ? setPanel(null) : openSchedule(force))}>
              Schedule
            </button>
          )}
          {admin && (
            <button type="button" className="btn btn-small btn-primary" onClick={updateNow} disabled={busy}>
              {busy ? 'Updating…' : 'Update now'}
            </button>
          )}
        </div>
      </div>
      {notes && <pre className="update-notes">{update.notes}</pre>}
      {admin && (
        <label className="check">
          <input type="checkbox" checked={Boolean(prefs?.whenEmpty)} onChange={(e) => whenEmpty(e.target.checked)} />
          <span>Update automatically when no players are online</span>
        </label>
      )}
      {panel === 'remind' && (
        <div className="update-panel">
          <button type="button" className="btn btn-small" onClick={() => remind(new Date(Date.now() + 3600_000))}>
            In 1 hour
          </button>
          <button type="button" className="btn btn-small" onClick={() => remind(nextAt(20))}>
            Tonight (8 PM)
          </button>
          <button
            type="button"
            className="btn btn-small"
            onClick={() => {
              const d = new Date();
              d.setDate(d.getDate() + 1);
              d.setHours(9, 0, 0, 0);
              remind(d);
            }}
          >
            Tomorrow (9 AM)
          </button>
        </div>
      )}
      {panel === 'schedule' && (
        <div className="update-panel">
          <input type="datetime-local" aria-label="Update time" value={when} onChange={(e) => setWhen(e.target.value)} />
          <label className="check">
            <input type="checkbox" checked={force} onChange={(e) => setForce(e.target.checked)} />
            <span>Update anyway if players are still online</span>
          </label>
          <span className="dim">
            {force ? 'Players will be disconnected at that time.' : 'Waits until every server is empty (checks every 15 min).'}
          </span>
          <button type="button" className="btn btn-small btn-primary" onClick={schedule}>
            Schedule
          </button>
          {prefs?.scheduledAt && (
            <button type="button" className="btn btn-small" onClick={cancelSchedule}>
              Cancel schedule
            </button>
          )}
        </div>
      )}
      {panel === 'occupied' && (
        <div className="update-panel">
          <div className="update-occupied">
            {`Players are online: ${occupied.map(occupiedLabel).join(', ')}. Updating stops these servers and disconnects them.`}
          </div>
          <button type="button" className="btn btn-small btn-primary" onClick={() => install(true)}>
            Warn players, update in 5 min
          </button>
          <button type="button" className="btn btn-small btn-danger" onClick={() => install(false)}>
            Update immediately
          </button>
          <button type="button" className="btn btn-small" onClick={() => openSchedule(false)}>
            Schedule for when empty
          </button>
          <button type="button" className="btn btn-small btn-ghost" onClick={() => setPanel(null)}>
            Cancel
          </button>
        </div>
      )}
    </div>
  );
}
