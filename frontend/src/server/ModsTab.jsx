import { useCallback, useEffect, useState } from 'react';
import { CheckModUpdates, GetModUpdates, GetMods, InstallWorkshopMod, RemoveMod, on } from '../api.js';
import { useToast } from '../components/Toast.jsx';
import { formatDate, formatDateTime, plural, relativeTime } from '../format.js';
import { hasSteamApp, useGame } from './useGame.js';

// The registries' web sites (the site settings of src/common/endpoints.hpp): a mod's link opens
// in the system browser only when it points at one of them.
export const MOD_SITES = ['https://steamcommunity.com/', 'https://modrinth.com/', 'https://thunderstore.io/'];
export const safeModLink = (url) => typeof url === 'string' && MOD_SITES.some((site) => url.startsWith(site));

const SOURCE_NAMES = { workshop: 'Steam Workshop', modrinth: 'Modrinth', thunderstore: 'Thunderstore' };
const STATUS_WORDS = {
  update: 'Update available',
  current: 'Up to date',
  unknown: 'Installed version unknown',
  notfound: "Can't check",
  error: 'Check failed',
};

export function sourcesText(sources) {
  const names = (sources ?? []).map((s) => SOURCE_NAMES[s] ?? s);
  return names.length ? names.join(', ') : 'Steam Workshop';
}

export function installedText(m) {
  if (m.installed) return m.installed;
  if (m.installedAt) return `version from ${formatDate(m.installedAt)}`;
  return 'unknown';
}

export function latestText(m) {
  if (m.source === 'workshop') return m.latestAt ? `updated ${formatDate(m.latestAt)}` : '—';
  return m.latest || '—';
}

function ModName({ mod }) {
  return safeModLink(mod.url) ? (
    <a href={mod.url} target="_blank" rel="noreferrer">
      {mod.name}
    </a>
  ) : (
    <span>{mod.name}</span>
  );
}

function UpdatesCard({ serverId }) {
  const toast = useToast();
  const [report, setReport] = useState(null);
  const [checking, setChecking] = useState(false);

  const load = useCallback(() => GetModUpdates(serverId).then(setReport, (err) => toast.error(err)), [serverId, toast]);
  useEffect(() => {
    load();
    return on('mods:checked', (e) => e && e.serverId === serverId && load());
  }, [serverId, load]);

  async function check() {
    setChecking(true);
    try {
      setReport(await CheckModUpdates(serverId));
    } catch (err) {
      toast.error(err);
    } finally {
      setChecking(false);
    }
  }

  if (!report) return <div className="card"><p className="dim">Loading…</p></div>;
  const mods = report.mods ?? [];
  const supported = Boolean(report.support?.supported);
  const blocked = !supported && mods.length === 0;
  return (
    <div className="card">
      <div className="row-actions">
        <h2 className="card-title grow">
          Mod updates
          {report.updates > 0 && <span className="badge badge-warn">{`${plural(report.updates, 'update')} available`}</span>}
        </h2>
        <span className="dim">{report.checkedAt ? `Checked ${formatDateTime(report.checkedAt)}` : 'Not checked yet'}</span>
        <button type="button" className="btn" disabled={checking || blocked} onClick={check}>
          {checking ? 'Checking…' : 'Check now'}
        </button>
      </div>
      {blocked ? (
        <p className="dim">{`Not supported for this game: ${report.support?.reason ?? ''}`}</p>
      ) : (
        <>
          <p className="dim">
            {`Checked about every 6 hours using ${sourcesText(report.support?.sources)}. Mavol only tells you about ` +
              'updates. It never downloads or installs mods, and never restarts the server.'}
          </p>
          {report.error && <p className="warn-text">{`Last check had a problem: ${report.error}`}</p>}
          {(report.notes ?? []).map((n) => (
            <p key={n} className="dim">
              {n}
            </p>
          ))}
          {mods.length === 0 ? (
            <p className="dim">{report.mods ? 'No mods found on this server.' : 'Press Check now to look for mods.'}</p>
          ) : (
            <table className="data-table">
              <thead>
                <tr>
                  <th>Mod</th>
                  <th>Installed</th>
                  <th>Latest</th>
                  <th>Status</th>
                </tr>
              </thead>
              <tbody>
                {mods.map((m) => (
                  <tr key={m.key}>
                    <td>
                      <ModName mod={m} />
                      <div className="dim small">
                        {SOURCE_NAMES[m.source] ?? m.source} · {m.file || m.id}
                      </div>
                    </td>
                    <td>{installedText(m)}</td>
                    <td>{latestText(m)}</td>
                    <td>
                      <span className={m.state === 'update' ? 'warn-text bold' : ''}>
                        {STATUS_WORDS[m.state] ?? m.state}
                      </span>
                      {m.note && <div className="dim small">{m.note}</div>}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
    </div>
  );
}

// Workshop items are fetched for the game's Steam app: a game without one is offered no install,
// only the removal of what an earlier setup put there.
function WorkshopManager({ serverId, steamApp }) {
  const toast = useToast();
  const [itemId, setItemId] = useState('');
  const [busy, setBusy] = useState(false);
  const [mods, setMods] = useState(undefined);

  const load = useCallback(() => GetMods(serverId).then((list) => setMods(list ?? []), (err) => toast.error(err)), [
    serverId,
    toast,
  ]);
  useEffect(() => {
    load();
  }, [load]);

  async function install(e) {
    e.preventDefault();
    setBusy(true);
    try {
      await InstallWorkshopMod(serverId, itemId.trim());
      toast.ok('Workshop item installed.');
      setItemId('');
      await load();
    } catch (err) {
      toast.error(err);
    } finally {
      setBusy(false);
    }
  }

  async function remove(mod) {
    try {
      await RemoveMod(mod.id);
    } catch (err) {
      toast.error(err);
    }
    await load();
  }

  if (!steamApp && mods?.length === 0) return null;
  return (
    <div className="card">
      {steamApp && (
        <>
          <form className="row-actions" onSubmit={install}>
            <input
              className="grow"
              value={itemId}
              onChange={(e) => setItemId(e.target.value)}
              placeholder="Steam Workshop item ID"
              aria-label="Steam Workshop item ID"
            />
            <button type="submit" className="btn btn-primary" disabled={busy}>
              {busy ? 'Downloading…' : 'Install'}
            </button>
          </form>
          <p className="dim">Downloads Steam Workshop content into the server's mavol_mods folder.</p>
        </>
      )}
      {mods !== undefined &&
        (mods.length === 0 ? (
          <p className="dim">No mods installed.</p>
        ) : (
          <ul className="list">
            {mods.map((m) => (
              <li key={m.id} className="list-row">
                <span className="grow">{m.name}</span>
                <span className="dim">{relativeTime(m.installedAt)}</span>
                <button type="button" className="btn btn-small" aria-label={`Remove ${m.name}`} onClick={() => remove(m)}>
                  Remove
                </button>
              </li>
            ))}
          </ul>
        ))}
    </div>
  );
}

export default function ModsTab({ server }) {
  const game = useGame(server.gameId);
  return (
    <>
      <UpdatesCard serverId={server.id} />
      <WorkshopManager serverId={server.id} steamApp={hasSteamApp(game)} />
    </>
  );
}
