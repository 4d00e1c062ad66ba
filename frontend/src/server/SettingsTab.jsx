import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import {
  GetCrashState,
  GetGameSettings,
  GetServerSetting,
  SetCrashAutoRestart,
  SetGameSettings,
  SetServerSetting,
  TestRcon,
  UpdateServer,
} from '../api.js';
import { DeleteFilesBox, DeleteFilesNote, useServerDelete } from '../components/ServerDelete.jsx';
import { useToast } from '../components/Toast.jsx';
import { errorText, parseWhole, serverFieldsProblem } from '../format.js';

// The inline question before a server is deleted, at the foot of a long card: what it says as it
// changes (the question, a refusal, the delete under way) is brought into view. A delete once
// pressed goes on until it ends, so it can no longer be cancelled; the page's start waits for it.
function DeleteServerRow({ server, elsewhere, onDeleted, onHeld }) {
  const toast = useToast();
  const [asking, setAsking] = useState(false);
  const del = useServerDelete(server, elsewhere);
  const [busy, setBusy] = useState(false);
  const zone = useRef(null);
  const refusal = del.said?.refusal ?? '';

  // Before it is painted, so that it never shows out of view first.
  useLayoutEffect(() => {
    if (asking) zone.current?.scrollIntoView?.({ block: 'nearest' });
  }, [asking, refusal, busy]);

  async function remove() {
    setBusy(true);
    onHeld?.(true);
    try {
      toast.ok(await del.remove(`Deleted “${server.name}”.`));
      onDeleted?.();
    } catch (err) {
      toast.error(err);
      setBusy(false);
      onHeld?.(false);
    }
  }

  if (!asking) {
    return (
      <div className="danger-zone">
        <button type="button" className="btn btn-danger" onClick={() => setAsking(true)}>
          Delete server
        </button>
      </div>
    );
  }
  return (
    <div className="danger-zone" ref={zone}>
      <DeleteFilesBox del={del} label="also delete files" />
      <button type="button" className="btn btn-danger" onClick={remove} disabled={busy || del.held}>
        {busy ? 'Deleting…' : 'Confirm delete'}
      </button>
      <button
        type="button"
        className="btn btn-ghost"
        disabled={busy}
        onClick={() => {
          setAsking(false);
          del.setFiles(false);
        }}
      >
        Cancel
      </button>
      <DeleteFilesNote del={del} />
    </div>
  );
}

// Games write their booleans in any case ("True" in ARK's files).
const TICKED = new Set(['true', '1', 'on']);
const ticked = (value) => TICKED.has(String(value ?? '').trim().toLowerCase());

// One control per setting type; every value travels as text.
function GameSettingControl({ setting, value, onChange }) {
  if (setting.type === 'bool') {
    return (
      <label className="check">
        <input
          type="checkbox"
          aria-label={setting.label}
          checked={ticked(value)}
          onChange={(e) => onChange(e.target.checked ? 'true' : 'false')}
        />
        <span>enabled</span>
      </label>
    );
  }
  if (setting.type === 'select') {
    return (
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {(setting.options ?? []).map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    );
  }
  return (
    <input
      type={setting.type === 'password' ? 'password' : 'text'}
      inputMode={setting.type === 'number' ? 'decimal' : undefined}
      autoComplete={setting.type === 'password' ? 'new-password' : undefined}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

// A box stands in its own label, so a bool's field is not one.
function GameSettingField({ setting, value, onChange }) {
  const Field = setting.type === 'bool' ? 'div' : 'label';
  return (
    <Field className="field">
      <span>{setting.label}</span>
      <GameSettingControl setting={setting} value={value} onChange={onChange} />
      {setting.description && <small className="muted">{setting.description}</small>}
    </Field>
  );
}

// The game's own settings, written into its files and command line at every start. Every value
// received goes back on save, the mask of a stored password included, which keeps it.
function GameSettingsCard({ serverId }) {
  const toast = useToast();
  const [settings, setSettings] = useState(null);
  const [values, setValues] = useState({});
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    GetGameSettings(serverId).then(
      (list) => {
        if (!live) return;
        const rows = Array.isArray(list) ? list : [];
        setSettings(rows);
        setValues(Object.fromEntries(rows.map((r) => [r.key, r.value ?? ''])));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [serverId]);

  if (!settings || settings.length === 0) return null;

  const groups = [];
  for (const s of settings) {
    const name = s.group || 'General';
    let g = groups.find((x) => x.name === name);
    if (!g) groups.push((g = { name, rows: [] }));
    g.rows.push(s);
  }

  async function save(e) {
    e.preventDefault();
    setSaving(true);
    setError('');
    try {
      await SetGameSettings(serverId, values);
      toast.ok('Game settings saved.');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  }

  return (
    <div className="card game-settings">
      <h3>Game settings</h3>
      <p className="muted">Applied to the game server each time it starts.</p>
      <form onSubmit={save} noValidate>
        {groups.map((g) => (
          <section key={g.name} className="settings-section">
            <h4>{g.name}</h4>
            <div className="settings-grid">
              {g.rows.map((s) => (
                <GameSettingField
                  key={s.key}
                  setting={s}
                  value={values[s.key] ?? ''}
                  onChange={(v) => setValues((old) => ({ ...old, [s.key]: v }))}
                />
              ))}
            </div>
          </section>
        ))}
        {error && (
          <p className="bad-text form-error" role="alert">
            {error}
          </p>
        )}
        <div className="actions">
          <button type="submit" className="btn btn-primary" disabled={saving}>
            Save game settings
          </button>
        </div>
      </form>
    </div>
  );
}

// The field holds the mask while a password is stored; saving or testing with the mask left in
// place makes the application use the stored password.
export default function SettingsTab({ server, elsewhere = false, features = {}, onSaved, onDeleted, onHeld }) {
  const toast = useToast();
  const id = server.id;
  const withRcon = Boolean(features.rconPassword);
  const withCrash = Boolean(features.crashGuard);
  // The record's fields as they were when the tab opened; status updates of the page leave them.
  const [fields, setFields] = useState(() => ({
    name: server.name ?? '',
    port: String(server.port ?? ''),
    maxPlayers: String(server.maxPlayers ?? ''),
    launchArgs: server.launchArgs ?? '',
    autoStart: Boolean(server.autoStart),
  }));
  const [rcon, setRcon] = useState('');
  const [rconLoaded, setRconLoaded] = useState(!withRcon);
  const [autoRestart, setAutoRestart] = useState(true);
  const [crashLoaded, setCrashLoaded] = useState(!withCrash);
  const [test, setTest] = useState(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const set = (k) => (e) => {
    const v = e.target.type === 'checkbox' ? e.target.checked : e.target.value;
    setFields((f) => ({ ...f, [k]: v }));
  };

  useEffect(() => {
    let live = true;
    if (withRcon) {
      GetServerSetting(id, 'rcon_password').then(
        (v) => {
          if (!live) return;
          setRcon(typeof v === 'string' ? v : '');
          setRconLoaded(true);
        },
        () => {},
      );
    }
    if (withCrash) {
      GetCrashState(id).then(
        (s) => {
          if (!live) return;
          setAutoRestart(s?.autoRestart !== false);
          setCrashLoaded(true);
        },
        () => {},
      );
    }
    return () => {
      live = false;
    };
  }, [id, withRcon, withCrash]);

  async function testRcon() {
    setTest({ running: true });
    try {
      const reply = await TestRcon(id, rcon);
      setTest({ ok: true, text: `✓ ${reply ?? ''}` });
    } catch (err) {
      setTest({ ok: false, text: `✗ ${errorText(err)}` });
    }
  }

  // The record first, then the password, then the crash switch; the first failure ends it and
  // stays under the form until the next save.
  async function save(e) {
    e.preventDefault();
    const problem = serverFieldsProblem(fields, 1);
    setError(problem);
    if (problem) return;
    setSaving(true);
    try {
      await UpdateServer({
        ...server,
        name: fields.name.trim(),
        port: parseWhole(fields.port, 1, 65535),
        maxPlayers: parseWhole(fields.maxPlayers, 0, Number.MAX_SAFE_INTEGER),
        launchArgs: fields.launchArgs,
        autoStart: fields.autoStart,
      });
      if (withRcon) await SetServerSetting(id, 'rcon_password', rcon);
      if (withCrash) await SetCrashAutoRestart(id, autoRestart);
      toast.ok('Settings saved.');
      onSaved?.();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  }

  // Saving before the stored values have arrived would overwrite them with the blanks.
  const ready = rconLoaded && crashLoaded;

  return (
    <>
      <div className="card">
        <form onSubmit={save} noValidate>
          <div className="settings-grid">
            <label className="field">
              <span>Server name</span>
              <input value={fields.name} onChange={set('name')} />
            </label>
            <label className="field">
              <span>Port</span>
              <input inputMode="numeric" value={fields.port} onChange={set('port')} />
            </label>
            <label className="field">
              <span>Max players</span>
              <input inputMode="numeric" value={fields.maxPlayers} onChange={set('maxPlayers')} />
            </label>
          </div>
          <label className="field settings-field">
            <span>Launch arguments</span>
            <textarea className="mono textarea-field" rows={3} spellCheck={false} value={fields.launchArgs} onChange={set('launchArgs')} />
          </label>
          {withRcon && (
            <>
              <label className="field settings-field">
                <span>RCON password (optional)</span>
                <input
                  type="password"
                  value={rcon}
                  onChange={(e) => setRcon(e.target.value)}
                  placeholder="Enables remote console for supported games"
                  autoComplete="new-password"
                />
              </label>
              <div className="row-actions test-row">
                <button type="button" className="btn btn-small" onClick={testRcon} disabled={test?.running}>
                  {test?.running ? 'Testing…' : 'Test RCON'}
                </button>
                {test && !test.running && (
                  <span className={test.ok ? 'ok-text' : 'bad-text'} role="note">
                    {test.text}
                  </span>
                )}
              </div>
            </>
          )}
          <label className="check settings-check">
            <input type="checkbox" checked={fields.autoStart} onChange={set('autoStart')} />
            <span>Start automatically with Mavol</span>
          </label>
          {withCrash && (
            <label className="check settings-check">
              <input type="checkbox" checked={autoRestart} onChange={(e) => setAutoRestart(e.target.checked)} />
              <span>Restart automatically after a crash (up to 3 times in 10 minutes)</span>
            </label>
          )}
          {error && (
            <p className="bad-text form-error" role="alert">
              {error}
            </p>
          )}
          <div className="actions">
            <button type="submit" className="btn btn-primary" disabled={!ready || saving}>
              Save changes
            </button>
          </div>
        </form>
        <DeleteServerRow server={server} elsewhere={elsewhere} onDeleted={onDeleted} onHeld={onHeld} />
      </div>
      <GameSettingsCard serverId={id} />
    </>
  );
}
