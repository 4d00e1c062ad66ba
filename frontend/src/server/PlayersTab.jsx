import { useCallback, useEffect, useRef, useState } from 'react';
import { GetPlayers, PlayerAction, on } from '../api.js';
import Modal from '../components/Modal.jsx';
import { useToast } from '../components/Toast.jsx';
import { errorText, formatDate, formatDateTime, formatTime } from '../format.js';

export const PLAYERS_REFRESH_MS = 10000;
export const RELOAD_AFTER_ACTION_MS = 1500;
const MAX_TEXT = 200;

export const LABELS = {
  kick: 'Kick',
  ban: 'Ban',
  unban: 'Unban',
  whitelist: 'Whitelist',
  unwhitelist: 'Remove from whitelist',
  message: 'Message',
  broadcast: 'Broadcast',
};
export const NEEDS_ID_HINT = "This game needs the player's SteamID, and Mavol hasn't seen it.";
export const NEEDS_ID_BY_NAME_HINT = 'Needs a SteamID Mavol has seen for this player.';

// "{s}s" under a minute, "{m} min" under an hour, else "{h} h {m} min".
export function playingFor(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

const dateTime = (unix) => (unix ? formatDateTime(unix) : '—');

export function lastSeen(record, now = Date.now()) {
  if (record.online) return 'now';
  if (!record.lastSeen) return '—';
  const s = Math.floor(now / 1000) - record.lastSeen;
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return formatDate(record.lastSeen);
}

export function onlineLine(view) {
  const { info, named } = view.roster;
  if (!view.running || info.source === 'stopped') return 'Server is stopped.';
  if (!info.known)
    return "Player count unavailable — this game doesn't report who's online to Mavol. That doesn't mean nobody is playing.";
  if (named) return `${info.count} online · source: ${info.source === 'rcon' ? 'RCON' : 'server console'}`;
  return `${info.count} online (from the server's public query; names aren't reported).`;
}

// Why an action can't run for a player with this id: the capability's reason or the id hint.
// A blank name (managing by name) disables the buttons without a hint.
function blocked(cap, id, idHint, blank) {
  if (!cap || !cap.supported) return cap?.reason ?? '';
  if (blank) return '';
  if (cap.needsId && !id) return idHint;
  return '';
}

function ActionButton({ action, caps, id, idHint, blank = false, onPick }) {
  const cap = caps[action];
  const why = blocked(cap, id, idHint, blank);
  return (
    <button
      type="button"
      className="btn btn-small"
      disabled={Boolean(why) || blank || !cap?.supported}
      title={why || undefined}
      onClick={() => onPick(action)}
    >
      {LABELS[action]}
    </button>
  );
}

function ConfirmDialog({ pending, onCancel, onConfirm }) {
  const { action, name } = pending;
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const asksReason = action === 'kick' || action === 'ban';
  const asksMessage = action === 'message';
  const label = LABELS[action];

  async function submit(e) {
    e.preventDefault();
    if (asksMessage && !text.trim()) return;
    setBusy(true);
    await onConfirm(pending.text ?? text);
    setBusy(false);
  }

  return (
    <Modal title={`${label} ${name || 'everyone'}?`}>
      <form onSubmit={submit}>
        {(asksReason || asksMessage) && (
          <label className="field">
            <span>{asksReason ? 'Reason (optional)' : 'Message'}</span>
            <input value={text} maxLength={MAX_TEXT} onChange={(e) => setText(e.target.value)} autoFocus />
          </label>
        )}
        <div className="actions">
          <button type="button" className="btn btn-ghost" onClick={onCancel}>
            Cancel
          </button>
          <button
            type="submit"
            className={`btn ${asksReason ? 'btn-danger' : 'btn-primary'}`}
            disabled={busy || (asksMessage && !text.trim())}
          >
            {label}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export default function PlayersTab({ server }) {
  const toast = useToast();
  const id = server.id;
  const [view, setView] = useState(null);
  const [error, setError] = useState('');
  const [broadcast, setBroadcast] = useState('');
  const [byName, setByName] = useState('');
  const [pending, setPending] = useState(null);
  const live = useRef(true);

  const load = useCallback(
    () =>
      GetPlayers(id).then(
        (v) => {
          if (!live.current) return;
          setView(v);
          setError('');
        },
        (err) => live.current && setError(errorText(err)),
      ),
    [id],
  );

  useEffect(() => {
    live.current = true;
    load();
    const t = setInterval(load, PLAYERS_REFRESH_MS);
    const mine = (e) => e && e.serverId === id && load();
    const offs = ['server:players', 'server:playerjoin', 'server:playerleave', 'server:status'].map((name) =>
      on(name, mine),
    );
    return () => {
      live.current = false;
      clearInterval(t);
      offs.forEach((off) => off());
    };
  }, [id, load]);

  if (error) return <div className="card error-text">{error}</div>;
  if (!view) return <p className="dim">Loading…</p>;

  const caps = Object.fromEntries((view.capabilities ?? []).map((c) => [c.action, c]));
  const history = Array.isArray(view.history) ? view.history : [];
  const players = view.roster.named ? view.roster.players ?? [] : [];
  const now = Date.now();
  const typed = byName.trim();
  const typedId = history.find((h) => h.name === typed)?.playerId ?? '';
  const unavailable = (view.capabilities ?? []).filter((c) => !c.supported && c.reason);

  async function confirm(text) {
    const { action, name, playerId } = pending;
    try {
      await PlayerAction(id, action, name, playerId, text);
      toast.ok(`${LABELS[action]}: ${name || 'everyone'} — sent.`);
      setPending(null);
      if (action === 'broadcast') setBroadcast('');
      setTimeout(() => live.current && load(), RELOAD_AFTER_ACTION_MS);
    } catch (err) {
      toast.error(err);
    }
  }

  return (
    <div className="players-tab">
      <div className="card">
        <h2 className="card-title">Online now</h2>
        <p>{onlineLine(view)}</p>
        {players.length > 0 && (
          <table className="data-table">
            <thead>
              <tr>
                <th>Player</th>
                <th>Joined</th>
                <th>Playing for</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {players.map((p) => (
                <tr key={p.name}>
                  <td>
                    {p.name}
                    {p.playerId && <div className="dim mono small">{p.playerId}</div>}
                  </td>
                  <td>{formatTime(p.joinedAt)}</td>
                  <td>{playingFor(Math.floor(now / 1000) - p.joinedAt)}</td>
                  <td>
                    <div className="row-actions">
                      {['message', 'kick', 'ban', 'whitelist'].map((a) => (
                        <ActionButton
                          key={a}
                          action={a}
                          caps={caps}
                          id={p.playerId}
                          idHint={NEEDS_ID_HINT}
                          onPick={(action) => setPending({ action, name: p.name, playerId: p.playerId })}
                        />
                      ))}
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <form
          className="console-input"
          onSubmit={(e) => {
            e.preventDefault();
            if (caps.broadcast?.supported && broadcast.trim())
              setPending({ action: 'broadcast', name: '', playerId: '', text: broadcast });
          }}
        >
          <input
            aria-label="Broadcast"
            value={broadcast}
            maxLength={MAX_TEXT}
            onChange={(e) => setBroadcast(e.target.value)}
            placeholder="Broadcast a message to everyone"
          />
          <button
            type="submit"
            className="btn"
            disabled={!caps.broadcast?.supported || !broadcast.trim()}
            title={caps.broadcast?.supported ? undefined : caps.broadcast?.reason}
          >
            Broadcast
          </button>
        </form>
      </div>

      <div className="card">
        <h2 className="card-title">Manage a player by name</h2>
        <p className="hint">For players who aren't online — unban, or add to the whitelist before they join.</p>
        <div className="row-actions">
          <input aria-label="Player name" value={byName} onChange={(e) => setByName(e.target.value)} />
          {['unban', 'whitelist', 'unwhitelist', 'ban'].map((a) => (
            <ActionButton
              key={a}
              action={a}
              caps={caps}
              id={typedId}
              idHint={NEEDS_ID_BY_NAME_HINT}
              blank={!typed}
              onPick={(action) => setPending({ action, name: typed, playerId: typedId })}
            />
          ))}
        </div>
      </div>

      {unavailable.length > 0 && (
        <div className="card">
          <h2 className="card-title">Not available for this server</h2>
          <ul className="plain-list">
            {unavailable.map((c) => (
              <li key={c.action} className="dim">
                {LABELS[c.action]}: {c.reason}
              </li>
            ))}
          </ul>
        </div>
      )}

      <div className="card">
        <h2 className="card-title">Player history</h2>
        {history.length === 0 ? (
          <p className="empty">No players seen yet.</p>
        ) : (
          <table className="data-table" aria-label="Player history">
            <thead>
              <tr>
                <th>Player</th>
                <th>First seen</th>
                <th>Last seen</th>
                <th>Sessions</th>
                <th>Total time</th>
              </tr>
            </thead>
            <tbody>
              {history.map((h) => (
                <tr key={h.name}>
                  <td>
                    {h.name}
                    {h.online && <span className="badge">online</span>}
                  </td>
                  <td>{dateTime(h.firstSeen)}</td>
                  <td>{lastSeen(h, now)}</td>
                  <td>{h.sessions}</td>
                  <td>{playingFor(h.totalSeconds)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>

      {pending && <ConfirmDialog pending={pending} onCancel={() => setPending(null)} onConfirm={confirm} />}
    </div>
  );
}
