import { useCallback, useEffect, useRef, useState } from 'react';
import { on } from '../api.js';
import { CreateServer, GetGames, GetServers, ServerRunsElsewhere, StartServer, StopServer } from '../api.js';
import { asSentence, useDataFolderRefusal, useServerFolder } from '../components/refusal.js';
import ConfirmDialog from '../components/ConfirmDialog.jsx';
import Modal from '../components/Modal.jsx';
import { DeleteFilesBox, DeleteFilesNote, useServerDelete, useServerDeletes, withDeletes } from '../components/ServerDelete.jsx';
import StatusLight from '../components/StatusLight.jsx';
import ImportDialog from './ImportDialog.jsx';
import { useToast } from '../components/Toast.jsx';
import { installToastTag } from '../server/InstallDialog.jsx';
import { cutWorkLine, useCutWork } from '../server/cutWork.js';
import { isActive, parseWhole, plural, serverFieldsProblem } from '../format.js';

// A game whose files SteamCMD installs.
export const installsWithSteamCMD = (g) => Boolean(g && g.requiresSteamCmd && String(g.steamAppId ?? '').trim());

const UNKNOWN_PLAYERS_HINT =
  "Player count unavailable: Mavol can't see players for this server, so it won't auto-restart or auto-update it.";

function NewServerDialog({ games, onClose, onCreated, onFailed }) {
  const toast = useToast();
  const first = games[0];
  const [name, setName] = useState('');
  const [gameId, setGameId] = useState(first ? first.id : 0);
  const [port, setPort] = useState(first ? String(first.defaultPort) : '');
  const [maxPlayers, setMaxPlayers] = useState('20');
  const [download, setDownload] = useState(true);
  const [busy, setBusy] = useState(false);
  const withSteam = installsWithSteamCMD(games.find((g) => g.id === gameId));

  // The catalogue may arrive after the dialog opened: until a game is chosen, take the first.
  useEffect(() => {
    if (!games.some((g) => g.id === gameId) && games[0]) {
      setGameId(games[0].id);
      setPort(String(games[0].defaultPort));
    }
  }, [games, gameId]);

  function chooseGame(id) {
    setGameId(id);
    const g = games.find((x) => x.id === id);
    if (g) setPort(String(g.defaultPort));
  }

  async function create(e) {
    e.preventDefault();
    const trimmed = name.trim();
    const problem = serverFieldsProblem({ name: trimmed, port, maxPlayers }, 0);
    if (problem) {
      toast.error(problem);
      return;
    }
    setBusy(true);
    try {
      const created = await CreateServer({
        name: trimmed,
        gameId,
        port: parseWhole(port, 0, 65535),
        maxPlayers: parseWhole(maxPlayers, 0, Number.MAX_SAFE_INTEGER),
        launchArgs: '',
      });
      const fetch = withSteam && download;
      if (fetch) toast.ok(`Created “${trimmed}” — downloading files…`, created && installToastTag(created.id));
      else toast.ok(`Created “${trimmed}”.`);
      onCreated(fetch && created ? created.id : null);
    } catch (err) {
      toast.error(err);
      setBusy(false);
      onFailed();
    }
  }

  return (
    <Modal title="New server" onClose={onClose}>
      <form onSubmit={create} noValidate>
        <label className="field">
          <span>Server name</span>
          <input value={name} onChange={(e) => setName(e.target.value)} placeholder="My Survival World" autoFocus />
        </label>
        <label className="field">
          <span>Game</span>
          <select value={gameId} onChange={(e) => chooseGame(Number(e.target.value))}>
            {games.map((g) => (
              <option key={g.id} value={g.id}>
                {g.name}
              </option>
            ))}
          </select>
        </label>
        <div className="grid2">
          <label className="field">
            <span>Port</span>
            <input inputMode="numeric" value={port} onChange={(e) => setPort(e.target.value)} />
          </label>
          <label className="field">
            <span>Max players</span>
            <input inputMode="numeric" value={maxPlayers} onChange={(e) => setMaxPlayers(e.target.value)} />
          </label>
        </div>
        {withSteam && (
          <label className="check">
            <input type="checkbox" checked={download} onChange={(e) => setDownload(e.target.checked)} />
            <span>Download game files now (via SteamCMD)</span>
          </label>
        )}
        <div className="actions">
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary" disabled={busy}>
            {busy ? 'Creating…' : 'Create server'}
          </button>
        </div>
      </form>
    </Modal>
  );
}

// What the program says of a stop pressed here for a server another window runs.
export const STOP_THERE = 'this server runs in another Mavol window: stop it there';

// Why a stopped server's folder can't be used, under its name in the row, as cut work is.
function FolderLine({ serverId }) {
  const { problem } = useServerFolder(serverId, { onlyProblems: true });
  if (!problem) return null;
  const line = asSentence(problem);
  return (
    <div className="small cut-work ellipsis" role="status" title={line}>
      {line}
    </div>
  );
}

function DeleteDialog({ server, elsewhere, onClose, onDeleted }) {
  const del = useServerDelete(server, elsewhere);
  return (
    <ConfirmDialog
      title="Delete server"
      confirmLabel="Delete server"
      busyLabel="Deleting…"
      held={del.held}
      onConfirm={() => del.remove(`Deleted “${server.name}”.`)}
      onClose={onClose}
      onDone={onDeleted}
    >
      <p>Remove {server.name} from Mavol? This can't be undone.</p>
      <DeleteFilesBox del={del} label="Also delete the server's files from disk" />
      <DeleteFilesNote del={del} />
    </ConfirmDialog>
  );
}

function Readouts({ server, stats }) {
  const unknown = server.playerCount < 0;
  const max = server.maxPlayers > 0 ? server.maxPlayers : '∞';
  return (
    <div className="readouts">
      <div className="readout">
        <span className="readout-label">Players</span>
        <span className="mono" title={unknown ? UNKNOWN_PLAYERS_HINT : undefined}>
          {unknown ? '?' : server.playerCount}/{max}
        </span>
      </div>
      <div className="readout">
        <span className="readout-label">CPU</span>
        <span className="mono">{stats ? `${Math.round(stats.cpu)}%` : '—'}</span>
      </div>
      <div className="readout">
        <span className="readout-label">RAM</span>
        <span className="mono">{stats ? `${(stats.memMb / 1024).toFixed(1)}G` : '—'}</span>
      </div>
    </div>
  );
}

export default function Servers({ onOpenServer }) {
  const toast = useToast();
  const [loaded, setServers] = useState(null);
  const [games, setGames] = useState([]);
  const [stats, setStats] = useState({});
  const [creating, setCreating] = useState(false);
  const [importing, setImporting] = useState(false);
  const [deleting, setDeleting] = useState(null);
  // The servers another window runs, as this one was told: their Stop is in that window.
  const [elsewhere, setElsewhere] = useState({});
  const refused = useDataFolderRefusal();
  const cutWork = useCutWork();
  const deletesNow = useServerDeletes();
  const underDelete = deletesNow.under;
  const servers = withDeletes(loaded, deletesNow);

  const load = useCallback(() => {
    GetServers().then(
      (l) => {
        const list = Array.isArray(l) ? l : [];
        setServers(list);
        for (const s of list) {
          if (!isActive(s.status)) continue;
          ServerRunsElsewhere(s.id).then(
            (there) => setElsewhere((m) => (Boolean(m[s.id]) === Boolean(there) ? m : { ...m, [s.id]: Boolean(there) })),
            () => {},
          );
        }
      },
      () => setServers((s) => s ?? []),
    );
  }, []);

  // A delete that ends, wherever it was pressed, changes the list.
  const deletes = underDelete.size;
  const deletesBefore = useRef(deletes);
  useEffect(() => {
    if (deletes < deletesBefore.current) load();
    deletesBefore.current = deletes;
  }, [deletes, load]);

  useEffect(() => {
    load();
    GetGames().then((l) => setGames(Array.isArray(l) ? l : []), () => {});
  }, [load]);

  useEffect(() => {
    const patch = (id, change) => setServers((list) => list && list.map((s) => (s.id === id ? { ...s, ...change } : s)));
    const offs = [
      on('server:status', (e) => {
        if (!e) return;
        patch(e.serverId, { status: e.status });
        setElsewhere((m) => ({ ...m, [e.serverId]: Boolean(e.elsewhere) }));
        if (e.status === 'stopped') {
          setStats(({ [e.serverId]: _gone, ...rest }) => rest);
        }
      }),
      on('server:players', (e) => e && patch(e.serverId, { playerCount: e.count })),
      on('server:stats', (e) => e && setStats((m) => ({ ...m, [e.serverId]: { cpu: Number(e.cpu) || 0, memMb: Number(e.memMb) || 0 } }))),
      // Added, edited or deleted in another window.
      on('servers:changed', load),
    ];
    return () => offs.forEach((off) => off());
  }, [load]);

  async function act(fn, id) {
    try {
      await fn(id);
    } catch (err) {
      toast.error(err);
    }
  }

  return (
    <section className="page">
      <header className="page-head">
        <div>
          <h1>Servers</h1>
          <p className="sub">{servers ? plural(servers.length, 'server') : ''}</p>
        </div>
        <div className="head-actions">
          <button type="button" className="btn" onClick={() => setImporting(true)}>
            Import existing
          </button>
          <button type="button" className="btn btn-primary" onClick={() => setCreating(true)}>
            New server
          </button>
        </div>
      </header>
      {servers && servers.length === 0 && (
        <div className="card empty-state">
          <h2>No servers yet</h2>
          <p className="dim">Create your first game server to get started.</p>
        </div>
      )}
      {servers && servers.length > 0 && (
        <ul className="server-list">
          {servers.map((s) => {
            const active = isActive(s.status);
            // Nothing to start or open in a server that is going.
            const going = underDelete.has(s.id);
            const there = active && Boolean(elsewhere[s.id]);
            const stopTitle = refused ? asSentence(refused) : there ? asSentence(STOP_THERE) : undefined;
            return (
              <li key={s.id} className="card server-row">
                <StatusLight status={s.status} />
                <span className="tag">{s.gameIcon || '··'}</span>
                <div className="grow">
                  <div className="server-name ellipsis" title={s.name}>
                    {s.name}
                  </div>
                  <div className="dim small ellipsis">
                    {s.gameName || 'Unknown game'} · :{s.port}
                  </div>
                  {cutWork[s.id] && (
                    <div className="small cut-work ellipsis" role="status" title={cutWorkLine(cutWork[s.id])}>
                      {cutWorkLine(cutWork[s.id])}
                    </div>
                  )}
                  {!cutWork[s.id] && !active && <FolderLine serverId={s.id} />}
                </div>
                {s.status === 'running' || s.status === 'starting' ? (
                  <Readouts server={s} stats={stats[s.id]} />
                ) : (
                  <span className="pill">{s.status}</span>
                )}
                <div className="row-actions">
                  {active ? (
                    <button
                      type="button"
                      className="btn btn-small"
                      disabled={s.status === 'stopping' || there || Boolean(refused)}
                      title={stopTitle}
                      onClick={() => act(StopServer, s.id)}
                    >
                      Stop
                    </button>
                  ) : (
                    <button
                      type="button"
                      className="btn btn-small btn-primary"
                      disabled={going || Boolean(refused)}
                      title={stopTitle}
                      onClick={() => act(StartServer, s.id)}
                    >
                      Start
                    </button>
                  )}
                  <button
                    type="button"
                    className="btn btn-small btn-ghost"
                    disabled={going}
                    onClick={() => setDeleting(s)}
                    aria-label={`Delete ${s.name}`}
                  >
                    {going ? 'Deleting…' : 'Delete'}
                  </button>
                  <button type="button" className="btn btn-small" disabled={going} onClick={() => onOpenServer(s.id)} aria-label={`Open ${s.name}`}>
                    Open
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {creating && (
        <NewServerDialog
          games={games}
          onClose={() => setCreating(false)}
          onFailed={load}
          onCreated={(installId) => {
            setCreating(false);
            load();
            if (installId != null) onOpenServer(installId, true);
          }}
        />
      )}
      {importing && (
        <ImportDialog
          games={games}
          servers={servers}
          onClose={() => setImporting(false)}
          onImported={(id) => {
            setImporting(false);
            load();
            if (id != null) onOpenServer(id);
          }}
        />
      )}
      {deleting && (
        <DeleteDialog
          server={servers?.find((s) => s.id === deleting.id) ?? deleting}
          elsewhere={Boolean(elsewhere[deleting.id])}
          onClose={() => setDeleting(null)}
          onDeleted={() => {
            setDeleting(null);
            load();
          }}
        />
      )}
    </section>
  );
}
