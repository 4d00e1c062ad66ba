import { useCallback, useEffect, useRef, useState } from 'react';
import { GetOffsiteConfig, GetOffsiteStatus, SetOffsiteConfig, TestOffsite } from '../api.js';
import { useToast } from '../components/Toast.jsx';
import { parseWhole } from '../format.js';

const KIND_TITLE = { s3: ' · S3-compatible', sftp: ' · SFTP' };

// A new backup is copied offsite in the background and nothing announces the outcome, so after a
// backup made here the card re-reads the status until it changes, for about as long as the copy of
// a large backup may take.
export const OFFSITE_POLL_MS = 5000;
export const OFFSITE_WAIT_MS = 15 * 60_000;

const outcome = (s) => `${s?.at}|${s?.ok}|${s?.message}`;

const EMPTY = {
  kind: '', endpoint: '', region: '', bucket: '', accessKey: '', secretKey: '',
  host: '', port: '', user: '', password: '', hostKey: '', prefix: '', keep: '0',
};

function formOf(cfg) {
  const form = { ...EMPTY };
  for (const k of Object.keys(EMPTY)) {
    const v = cfg?.[k];
    if (typeof v === 'string') form[k] = v;
    else if (typeof v === 'number') form[k] = k === 'port' && v === 0 ? '' : String(v);
  }
  return form;
}

const whole = (v) => {
  const n = Number.parseInt(v, 10);
  return Number.isFinite(n) ? n : 0;
};

// Why the form would be refused, or "" when it would not. A blank SFTP port is the usual 22.
function offsiteProblem(f) {
  if (!f.kind) return '';
  if (f.kind === 'sftp' && f.port.trim() && parseWhole(f.port, 1, 65535) == null) return 'Port must be a whole number from 1 to 65535.';
  if (parseWhole(f.keep, 0, Number.MAX_SAFE_INTEGER) == null) return 'Keep newest must be a whole number, 0 or more.';
  return '';
}

// The Config record, fields in their order.
const record = (f) => ({
  kind: f.kind, endpoint: f.endpoint, region: f.region, bucket: f.bucket, accessKey: f.accessKey,
  secretKey: f.secretKey, host: f.host, port: whole(f.port), user: f.user, password: f.password,
  hostKey: f.hostKey, prefix: f.prefix, keep: whole(f.keep),
});

// Offsite copies of every new backup: the last outcome and the settings form. `backupsMade` counts
// the backups made on this tab. The last outcome is one server's: it shows on that server's tab
// (`serverId`), and only while copies are on.
export default function OffsiteCard({ serverId, backupsMade = 0 }) {
  const toast = useToast();
  const [saved, setSaved] = useState(EMPTY);
  const [form, setForm] = useState(EMPTY);
  const [status, setStatus] = useState(null);
  const [open, setOpen] = useState(false);
  const [testing, setTesting] = useState(false);
  const [busy, setBusy] = useState(false);

  const load = useCallback(() => {
    GetOffsiteConfig().then(
      (cfg) => {
        const f = formOf(cfg);
        setSaved(f);
        setForm(f);
      },
      () => {},
    );
    GetOffsiteStatus().then(setStatus, () => {});
  }, []);
  useEffect(() => {
    load();
  }, [load]);

  // What the card shows when a backup is made: the outcome to wait past, and whether copies are on.
  const shown = useRef({});
  shown.current = { status, kind: saved.kind };
  useEffect(() => {
    if (!backupsMade || !shown.current.kind) return undefined;
    const before = outcome(shown.current.status);
    let polls = Math.ceil(OFFSITE_WAIT_MS / OFFSITE_POLL_MS);
    let timer;
    let ended = false;
    const next = () => {
      if (--polls > 0) timer = setTimeout(poll, OFFSITE_POLL_MS);
    };
    const poll = () =>
      GetOffsiteStatus().then(
        (s) => {
          if (ended) return;
          setStatus(s);
          if (outcome(s) === before) next();
        },
        () => !ended && next(),
      );
    timer = setTimeout(poll, OFFSITE_POLL_MS);
    return () => {
      ended = true;
      clearTimeout(timer);
    };
  }, [backupsMade]);

  const edit = (key) => (e) => {
    const value = e.target.value;
    setForm((f) => ({ ...f, [key]: value }));
  };
  const field = (key, label, props = {}) => (
    <label className="field">
      <span>{label}</span>
      <input value={form[key]} onChange={edit(key)} spellCheck={false} {...props} />
    </label>
  );

  // Both buttons send the form; a refused one says why instead.
  function refused() {
    const problem = offsiteProblem(form);
    if (problem) toast.error(problem);
    return Boolean(problem);
  }

  async function test() {
    if (refused()) return;
    setTesting(true);
    try {
      const key = await TestOffsite(record(form));
      toast.ok(key ? `Connected. Server key ${key}` : 'Connected — test file uploaded and removed.');
    } catch (err) {
      toast.error(err);
    } finally {
      setTesting(false);
    }
  }

  async function save(e) {
    e.preventDefault();
    if (refused()) return;
    setBusy(true);
    try {
      await SetOffsiteConfig(record(form));
      toast.ok(form.kind ? 'Offsite backups on — every new backup is copied offsite.' : 'Offsite backups off.');
      load();
    } catch (err) {
      toast.error(err);
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="card">
      <div className="row-actions">
        <h2 className="card-title">Offsite copies{KIND_TITLE[saved.kind] ?? ' · off'}</h2>
        <button type="button" className="btn" onClick={() => setOpen((o) => !o)}>
          {open ? 'Close' : 'Configure'}
        </button>
      </div>
      {saved.kind && status?.at > 0 && status.serverId === serverId && (
        <p className={status.ok ? 'hint' : 'hint bad-text'}>{(status.ok ? '✓ ' : '✕ ') + status.message}</p>
      )}
      {open && (
        <form onSubmit={save} noValidate>
          <label className="field">
            <span>Type</span>
            <select value={form.kind} onChange={edit('kind')}>
              <option value="">Off</option>
              <option value="s3">S3 / Backblaze B2 / Cloudflare R2</option>
              <option value="sftp">SFTP server</option>
            </select>
          </label>
          {form.kind === 's3' && (
            <>
              <div className="grid2">
                {field('endpoint', 'Endpoint (blank = AWS)')}
                {field('region', 'Region (auto for R2)')}
              </div>
              <div className="grid3">
                {field('bucket', 'Bucket')}
                {field('accessKey', 'Access key ID')}
                {field('secretKey', 'Secret access key', { type: 'password', autoComplete: 'off' })}
              </div>
            </>
          )}
          {form.kind === 'sftp' && (
            <div className="grid2">
              {field('host', 'Host')}
              {field('port', 'Port', { placeholder: '22', inputMode: 'numeric' })}
              {field('user', 'Username')}
              {field('password', 'Password', { type: 'password', autoComplete: 'off' })}
            </div>
          )}
          {form.kind && (
            <div className="grid2">
              {field('prefix', 'Folder (e.g. mavol)')}
              {field('keep', 'Keep newest N per server (0 = all)', { inputMode: 'numeric' })}
            </div>
          )}
          <div className="row-actions">
            <button type="button" className="btn" disabled={testing} onClick={test}>
              {testing ? 'Testing…' : 'Test'}
            </button>
            <button type="submit" className="btn btn-primary" disabled={busy}>
              Save
            </button>
          </div>
          <p className="hint">Credentials are encrypted on this PC and never shown again.</p>
        </form>
      )}
    </div>
  );
}
