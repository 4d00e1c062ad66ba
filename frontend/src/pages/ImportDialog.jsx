import { useEffect, useRef, useState } from 'react';
import { ImportServer, PickServerFolder, ScanImportFolder } from '../api.js';
import Modal from '../components/Modal.jsx';
import { useToast } from '../components/Toast.jsx';
import { formatSize, parseWhole, serverFieldsProblem } from '../format.js';

const MODES = [
  ['inplace', 'Use the folder where it is (recommended)'],
  ['copy', "Copy into Mavol's servers folder"],
  ['move', "Move into Mavol's servers folder"],
];

const list = (v) => (Array.isArray(v) ? v : []);

// What the scan read: its files, and the RCON password it found (saved only by the import).
function readSummary(found) {
  const files = list(found?.configFiles);
  let text = files.length ? `Read from ${files.join(', ')}. ` : 'No config file found. ';
  if (found?.hasRconPassword) {
    text += 'RCON password found — it will be stored encrypted when you import';
    if (found.rconPort > 0) text += ` (port ${found.rconPort})`;
  }
  return text;
}

// The scan's warnings about the port it found, which the Port field overrides: a clash with a
// managed server's port (checked again here against the field), and the game's default port used
// for want of one in the config (moot once another port is typed).
const PORT_CLASH = /^Port \d+ is also used by your Mavol server "/;
const DEFAULT_PORT = /^Mavol couldn't find the port in this server's config, so it will use /;

// Those about the port, which change as it is typed, are listed under the Port field: above it, they
// would move the field under the cursor with each line that comes or goes.
export const isPortWarning = (w) => PORT_CLASH.test(w) || DEFAULT_PORT.test(w);

// The scan's warnings as they stand for the port in the field; `servers` are the managed ones.
export function importWarnings(scan, port, servers) {
  const typed = String(scan?.port || '') !== port;
  const shown = list(scan?.warnings).filter((w) => !PORT_CLASH.test(w) && !(typed && DEFAULT_PORT.test(w)));
  const p = parseWhole(port, 1, 65535);
  for (const s of list(servers)) {
    if (p != null && s.port === p) {
      shown.push(`Port ${p} is also used by your Mavol server "${s.name}", so the two can't run at the same time. Change the port above.`);
    }
  }
  return shown;
}

export default function ImportDialog({ games, servers, onClose, onImported }) {
  const toast = useToast();
  const [path, setPath] = useState('');
  const [scan, setScan] = useState(null);
  const [scanning, setScanning] = useState(false);
  const [name, setName] = useState('');
  const [port, setPort] = useState('');
  const [maxPlayers, setMaxPlayers] = useState('');
  const [mode, setMode] = useState('inplace');
  const [busy, setBusy] = useState(false);
  // The result shown is always the scan of the folder in the field: a new folder or a failed scan
  // clears it, and the answer of a scan overtaken by either is dropped.
  const scanRun = useRef(0);
  // What a copy or a move will take is said under the choices, at the foot of a dialog that often
  // scrolls: the choice brings it into view, clear of the buttons that stay over the foot.
  const modeHint = useRef(null);
  useEffect(() => {
    if (mode !== 'inplace') modeHint.current?.scrollIntoView?.({ block: 'nearest' });
  }, [mode]);

  function changeFolder(folder) {
    scanRun.current++;
    setPath(folder);
    setScan(null);
    setScanning(false);
  }

  async function runScan(folder, gameId) {
    const trimmed = folder.trim();
    if (!trimmed) return;
    const run = ++scanRun.current;
    setScanning(true);
    try {
      const s = await ScanImportFolder(trimmed, gameId);
      if (run !== scanRun.current) return;
      setScan(s);
      setPath(s.path || trimmed);
      setName(s.name || '');
      setPort(String(s.port || ''));
      setMaxPlayers(String(s.maxPlayers > 0 ? s.maxPlayers : 20));
    } catch (err) {
      if (run !== scanRun.current) return;
      setScan(null);
      toast.error(err);
    } finally {
      if (run === scanRun.current) setScanning(false);
    }
  }

  async function browse() {
    try {
      const chosen = await PickServerFolder();
      if (!chosen) return;
      changeFolder(chosen);
      await runScan(chosen, 0);
    } catch (err) {
      toast.error(err);
    }
  }

  async function importNow(e) {
    e.preventDefault();
    const trimmed = name.trim();
    const problem = serverFieldsProblem({ name: trimmed, port, maxPlayers }, 1);
    if (problem) {
      toast.error(problem);
      return;
    }
    setBusy(true);
    try {
      const created = await ImportServer({
        path: scan.path,
        gameId: scan.gameId,
        name: trimmed,
        port: parseWhole(port, 1, 65535),
        maxPlayers: parseWhole(maxPlayers, 0, Number.MAX_SAFE_INTEGER),
        mode,
      });
      toast.ok(`Imported “${created?.name ?? trimmed}”.`);
      onImported(created?.id ?? null);
    } catch (err) {
      toast.error(err);
      setBusy(false);
    }
  }

  const candidates = list(scan?.candidates);
  const detected = new Set(candidates.map((c) => c.gameId));
  const best = candidates[0];
  const errors = list(scan?.errors);
  const allWarnings = scan ? importWarnings(scan, port, servers) : [];
  const warnings = allWarnings.filter((w) => !isPortWarning(w));
  const portWarnings = allWarnings.filter(isPortWarning);
  const ready = Boolean(scan && scan.gameId && errors.length === 0);
  const size = scan && scan.sizeBytes >= 0 ? formatSize(scan.sizeBytes) : 'A very large folder';

  return (
    <Modal title="Import an existing server" wide onClose={onClose}>
      <form className="import-form" onSubmit={importNow} noValidate>
        <label className="field">
          <span>Server folder</span>
          <div className="import-folder">
            <input
              value={path}
              onChange={(e) => changeFolder(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  runScan(path, 0);
                }
              }}
              placeholder="/home/me/servers/my-world"
              autoFocus
            />
            <button type="button" className="btn" onClick={browse}>
              Browse…
            </button>
            <button type="button" className="btn" disabled={scanning || !path.trim()} onClick={() => runScan(path, 0)}>
              Scan
            </button>
          </div>
        </label>
        {errors.map((text) => (
          <div key={text} className="banner banner-bad" role="status">
            <div className="banner-title">{text}</div>
          </div>
        ))}
        {scan && (
          <>
            {/* First under the folder, so that it is in view without scrolling before the import. */}
            {warnings.length > 0 && (
              <div className="banner banner-warn">
                <div className="banner-title">Check before you start it</div>
                <ul>
                  {warnings.map((w) => (
                    <li key={w} className="banner-line">
                      {w}
                    </li>
                  ))}
                </ul>
              </div>
            )}
            <label className="field">
              <span>Game</span>
              <select value={scan.gameId || 0} onChange={(e) => runScan(scan.path || path, Number(e.target.value))}>
                {!scan.gameId && <option value={0}>Choose the game…</option>}
                {games.map((g) => (
                  <option key={g.id} value={g.id}>
                    {detected.has(g.id) ? `${g.name} (detected)` : g.name}
                  </option>
                ))}
              </select>
            </label>
            {(best || scan.gameId > 0) && (
              <p className="dim small">
                {best && <span>{`Detected from: ${list(best.why).join(', ')}`}</span>}
                {best && scan.gameId > 0 && ' · '}
                {scan.gameId > 0 && <span>{readSummary(scan.found)}</span>}
              </p>
            )}
            {/* Before the fields the scan filled in, so that the choice is in view without scrolling
                in a small window. */}
            <fieldset className="field import-modes">
              <span>Files</span>
              {MODES.map(([value, label]) => (
                <label key={value} className="check">
                  <input type="radio" name="import-mode" value={value} checked={mode === value} onChange={() => setMode(value)} />
                  <span>{label}</span>
                </label>
              ))}
              {mode !== 'inplace' && (
                <p ref={modeHint} className="dim small mode-hint">{`${size} to ${mode}. This can take a while.`}</p>
              )}
            </fieldset>
            <label className="field">
              <span>Server name</span>
              <input value={name} onChange={(e) => setName(e.target.value)} />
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
            {portWarnings.length > 0 && (
              <div className="banner banner-warn port-warnings" aria-label="Port warnings">
                <ul>
                  {portWarnings.map((w) => (
                    <li key={w} className="banner-line">
                      {w}
                    </li>
                  ))}
                </ul>
              </div>
            )}
          </>
        )}
        <div className="actions">
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary" disabled={!ready || busy || scanning}>
            {busy ? 'Working…' : 'Import server'}
          </button>
        </div>
      </form>
    </Modal>
  );
}
