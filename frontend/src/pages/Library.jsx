import { useCallback, useEffect, useState } from 'react';
import { CreateGame, DeleteGame, GetGames, UpdateGame } from '../api.js';
import ConfirmDialog from '../components/ConfirmDialog.jsx';
import Modal from '../components/Modal.jsx';
import { useToast } from '../components/Toast.jsx';
import { parseWhole } from '../format.js';

export const NEW_GAME = {
  id: 0,
  name: '',
  slug: '',
  icon: '',
  executableWin: '',
  executableLinux: '',
  launchArgs: '',
  stopCommand: '',
  defaultPort: 27015,
  consoleReadyRegex: '',
  consoleJoinRegex: '',
  consoleLeaveRegex: '',
  consoleChatRegex: '',
  steamAppId: '',
  steamAnonymous: true,
  requiresSteamCmd: false,
  supportsRcon: false,
  rconPort: 0,
  verified: false,
};

function Text({ game, set, k, label, placeholder, mono }) {
  return (
    <label className="field">
      <span>{label}</span>
      <input className={mono ? 'mono' : undefined} value={game[k] ?? ''} placeholder={placeholder} onChange={(e) => set(k, e.target.value)} />
    </label>
  );
}

// Kept as typed; save turns it into the number or says why it can't.
function Num({ game, set, k, label }) {
  return (
    <label className="field">
      <span>{label}</span>
      <input inputMode="numeric" value={game[k] ?? ''} onChange={(e) => set(k, e.target.value)} />
    </label>
  );
}

const PORTS = [
  ['defaultPort', 'Default port', 1],
  ['rconPort', 'RCON port', 0],
];

// The game record with its port fields as numbers, or the text of what is wrong with them.
export function gameRecord(game) {
  const out = { ...game };
  for (const [k, label, min] of PORTS) {
    const n = parseWhole(game[k], min, 65535);
    if (n == null) return { problem: `${label} must be a whole number from ${min} to 65535.` };
    out[k] = n;
  }
  return { record: out };
}

function Box({ game, set, k, label }) {
  return (
    <label className="check">
      <input type="checkbox" checked={Boolean(game[k])} onChange={(e) => set(k, e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

function GameEditor({ initial, onClose, onSaved }) {
  const toast = useToast();
  const [game, setGame] = useState(initial);
  const [busy, setBusy] = useState(false);
  const set = (k, v) => setGame((g) => ({ ...g, [k]: v }));
  const p = { game, set };

  async function save(e) {
    e.preventDefault();
    const { record, problem } = gameRecord(game);
    if (problem) {
      toast.error(problem);
      return;
    }
    setBusy(true);
    try {
      if (record.id) await UpdateGame(record);
      else await CreateGame(record);
      toast.ok('Game saved.');
      onSaved();
    } catch (err) {
      toast.error(err);
      setBusy(false);
    }
  }

  return (
    <Modal title={initial.id ? 'Edit game' : 'Add game'} wide onClose={onClose}>
      <form onSubmit={save} noValidate>
        <div className="grid3">
          <Text {...p} k="name" label="Name" placeholder="My Game" />
          <Text {...p} k="icon" label="Icon (short tag)" placeholder="MG" />
          <Text {...p} k="slug" label="Slug" placeholder="auto from name if blank" mono />
        </div>
        <h3 className="section">Launch</h3>
        <div className="grid2">
          <Text {...p} k="executableWin" label="Windows executable" mono />
          <Text {...p} k="executableLinux" label="Linux executable" mono />
        </div>
        <Text {...p} k="launchArgs" label="Launch arguments" mono />
        <div className="grid2">
          <Text {...p} k="stopCommand" label="Stop command" placeholder="e.g. stop" mono />
          <Num {...p} k="defaultPort" label="Default port" />
        </div>
        <h3 className="section">Console parsing (regular expressions)</h3>
        <div className="grid2">
          <Text {...p} k="consoleReadyRegex" label="Server-ready pattern" mono />
          <Text {...p} k="consoleJoinRegex" label="Player join pattern" mono />
          <Text {...p} k="consoleLeaveRegex" label="Player leave pattern" mono />
          <Text {...p} k="consoleChatRegex" label="Chat pattern" mono />
        </div>
        <h3 className="section">SteamCMD &amp; RCON</h3>
        <div className="grid2">
          <Text {...p} k="steamAppId" label="Steam app ID" mono />
          <Num {...p} k="rconPort" label="RCON port" />
        </div>
        <div className="checks">
          <Box {...p} k="requiresSteamCmd" label="Installs via SteamCMD" />
          <Box {...p} k="steamAnonymous" label="SteamCMD anonymous login" />
          <Box {...p} k="supportsRcon" label="Supports RCON" />
          <Box {...p} k="verified" label="Verified (tested end-to-end)" />
        </div>
        <div className="actions">
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary" disabled={busy}>
            Save game
          </button>
        </div>
      </form>
    </Modal>
  );
}

function GameRow({ game, admin, onEdit, onDelete }) {
  let detail = `port ${game.defaultPort}`;
  if (game.requiresSteamCmd) detail += ` · Steam ${game.steamAppId}`;
  if (game.supportsRcon) detail += ' · RCON';
  return (
    <li className="list-row">
      <span className="tag">{game.icon}</span>
      <div className="grow">
        <div className="game-name">
          <span className="ellipsis" title={game.name}>
            {game.name}
          </span>
          {game.verified && <span className="badge">✓ Verified</span>}
        </div>
        <div className="dim small">{detail}</div>
      </div>
      {admin && (
        <div className="row-actions">
          <button type="button" className="btn btn-small btn-ghost" onClick={() => onEdit(game)} aria-label={`Edit ${game.name}`}>
            Edit
          </button>
          <button type="button" className="btn btn-small btn-ghost" onClick={() => onDelete(game)} aria-label={`Delete ${game.name}`}>
            Delete
          </button>
        </div>
      )}
    </li>
  );
}

export default function Library({ user }) {
  const [games, setGames] = useState([]);
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const admin = user.role === 'admin';

  const load = useCallback(() => {
    GetGames().then((l) => setGames(Array.isArray(l) ? l : []), () => {});
  }, []);

  useEffect(load, [load]);


  const verified = games.filter((g) => g.verified);
  const community = games.filter((g) => !g.verified);
  const rows = (list) => (
    <ul className="list">
      {list.map((g) => (
        <GameRow key={g.id} game={g} admin={admin} onEdit={setEditing} onDelete={setDeleting} />
      ))}
    </ul>
  );

  return (
    <section className="page">
      <header className="page-head">
        <div>
          <h1>Library</h1>
          <p className="sub">
            {verified.length} verified · {community.length} community · {games.length} total
          </p>
        </div>
        {admin && (
          <div className="head-actions">
            <button type="button" className="btn btn-primary" onClick={() => setEditing({ ...NEW_GAME })}>
              Add game
            </button>
          </div>
        )}
      </header>
      <div className="card">
        <h2 className="card-title">Verified</h2>
        <p className="hint">Tested end-to-end by the Mavol team</p>
        {rows(verified)}
      </div>
      <div className="card">
        <h2 className="card-title">Community</h2>
        <p className="hint">
          Imported from templates. These work in most cases but aren't individually tested — if one breaks, report it to the Mavol team.
        </p>
        {rows(community)}
      </div>
      {editing && (
        <GameEditor
          initial={editing}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            load();
          }}
        />
      )}
      {deleting && (
        <ConfirmDialog
          title="Delete game"
          confirmLabel="Delete game"
          busyLabel="Deleting…"
          onConfirm={async () => {
            await DeleteGame(deleting.id);
            return `Deleted “${deleting.name}”.`;
          }}
          onClose={() => setDeleting(null)}
          onDone={() => {
            setDeleting(null);
            load();
          }}
        >
          <p>Remove {deleting.name} from the library? This can't be undone.</p>
        </ConfirmDialog>
      )}
    </section>
  );
}
