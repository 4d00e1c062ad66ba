import { useEffect, useState } from 'react';
import { GetCrashState, GetServerSetting, SetCrashAutoRestart, SetServerSetting, TestRcon } from '../api.js';
import { useToast } from '../components/Toast.jsx';
import { errorText } from '../format.js';

// The field holds the mask while a password is stored; saving or testing with the mask left in
// place makes the application use the stored password.
export default function SettingsTab({ server, features = {}, onSaved }) {
  const toast = useToast();
  const id = server.id;
  const withRcon = Boolean(features.rconPassword);
  const withCrash = Boolean(features.crashGuard);
  const [rcon, setRcon] = useState('');
  const [rconLoaded, setRconLoaded] = useState(!withRcon);
  const [autoRestart, setAutoRestart] = useState(true);
  const [crashLoaded, setCrashLoaded] = useState(!withCrash);
  const [test, setTest] = useState(null);
  const [saving, setSaving] = useState(false);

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

  async function save(e) {
    e.preventDefault();
    setSaving(true);
    try {
      if (withRcon) await SetServerSetting(id, 'rcon_password', rcon);
      if (withCrash) await SetCrashAutoRestart(id, autoRestart);
      toast.ok('Settings saved.');
      onSaved?.();
    } catch (err) {
      toast.error(err);
    } finally {
      setSaving(false);
    }
  }

  // Saving before the stored values have arrived would overwrite them with the blanks.
  const ready = rconLoaded && crashLoaded;

  return (
    <form className="card" onSubmit={save}>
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
      {withCrash && (
        <label className="check settings-check">
          <input type="checkbox" checked={autoRestart} onChange={(e) => setAutoRestart(e.target.checked)} />
          <span>Restart automatically after a crash (up to 3 times in 10 minutes)</span>
        </label>
      )}
      <div className="actions">
        <button type="submit" className="btn btn-primary" disabled={!ready || saving}>
          Save changes
        </button>
      </div>
    </form>
  );
}
