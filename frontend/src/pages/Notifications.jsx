import { useEffect, useState } from 'react';
import { GetNotifyConfig, SetNotifyConfig, TestNotify } from '../api.js';
import { useToast } from '../components/Toast.jsx';
import { SECRET_MASK, parseWhole } from '../format.js';

const DEFAULT_PORT = 587;

const portOf = (v) => {
  const n = Number.parseInt(v, 10);
  return n > 0 ? n : DEFAULT_PORT;
};

const EMPTY = { discordWebhook: '', smtpHost: '', smtpPort: String(DEFAULT_PORT), smtpUser: '', smtpPass: '', smtpFrom: '', smtpTo: '' };

function formOf(cfg) {
  const text = (v) => (typeof v === 'string' ? v : '');
  return {
    discordWebhook: text(cfg?.discordWebhook),
    smtpHost: text(cfg?.smtpHost),
    smtpPort: String(portOf(cfg?.smtpPort)),
    smtpUser: text(cfg?.smtpUser),
    smtpPass: text(cfg?.smtpPass),
    smtpFrom: text(cfg?.smtpFrom),
    smtpTo: text(cfg?.smtpTo),
  };
}

// The stored password belongs to the server it was saved for: once the host, port or user
// differ from the saved ones, the mask no longer stands for a usable password, and the user
// has to type it again.
export function withoutStaleMask(saved, form) {
  const moved = form.smtpHost !== saved.smtpHost || portOf(form.smtpPort) !== portOf(saved.smtpPort) || form.smtpUser !== saved.smtpUser;
  return moved && form.smtpPass === SECRET_MASK ? { ...form, smtpPass: '' } : form;
}

const isHttpsUrl = (text) => {
  try {
    const u = new URL(text);
    return u.protocol === 'https:' && u.hostname !== '';
  } catch {
    return false;
  }
};

// Why the settings would not work, or "" when they would. Blank fields are channels left off; the
// list of recipients is comma-separated, as the mailer reads it.
function notifyProblem(form) {
  const webhook = form.discordWebhook.trim();
  if (webhook && !isHttpsUrl(webhook)) return 'The Discord webhook URL must be an https:// address.';
  if (parseWhole(form.smtpPort, 1, 65535) == null) return 'SMTP port must be a whole number from 1 to 65535.';
  if (form.smtpFrom.trim() && !form.smtpFrom.includes('@')) return 'The From address needs an @.';
  const to = form.smtpTo.split(',').map((a) => a.trim());
  if (to.some((a) => a && !a.includes('@'))) return 'Every address under Send alerts to needs an @.';
  return '';
}

// The NotifyConfig record, fields in their order.
const record = (form) => ({
  discordWebhook: form.discordWebhook,
  smtpHost: form.smtpHost,
  smtpPort: portOf(form.smtpPort),
  smtpUser: form.smtpUser,
  smtpPass: form.smtpPass,
  smtpFrom: form.smtpFrom,
  smtpTo: form.smtpTo,
});

export default function Notifications() {
  const toast = useToast();
  const [saved, setSaved] = useState(EMPTY);
  const [form, setForm] = useState(EMPTY);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    GetNotifyConfig().then(
      (cfg) => {
        if (!live) return;
        const f = formOf(cfg);
        setSaved(f);
        setForm(f);
        setLoaded(true);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const edit = (key) => (e) => {
    const value = e.target.value;
    setForm((f) => withoutStaleMask(saved, { ...f, [key]: value }));
  };

  async function save(e) {
    e.preventDefault();
    const problem = notifyProblem(form);
    if (problem) {
      toast.error(problem);
      return;
    }
    setBusy(true);
    try {
      await SetNotifyConfig(record(form));
      setSaved(form);
      toast.ok('Notification settings saved.');
    } catch (err) {
      toast.error(err);
    } finally {
      setBusy(false);
    }
  }

  async function test() {
    setBusy(true);
    try {
      await TestNotify();
      toast.ok('Test notification sent.');
    } catch (err) {
      toast.error(err);
    } finally {
      setBusy(false);
    }
  }

  const field = (key, label, props = {}) => (
    <label className="field">
      <span>{label}</span>
      <input value={form[key]} onChange={edit(key)} {...props} />
    </label>
  );

  return (
    <form className="card" onSubmit={save} noValidate>
      <h2 className="card-title">Notifications</h2>
      <p className="hint">Alerts when a server comes online or crashes.</p>
      {field('discordWebhook', 'Discord webhook URL', { placeholder: 'https://discord.com/api/webhooks/…', spellCheck: false })}
      <div className="grid3">
        {field('smtpHost', 'SMTP host', { spellCheck: false })}
        {field('smtpPort', 'SMTP port', { inputMode: 'numeric' })}
        {field('smtpUser', 'SMTP username', { autoComplete: 'off', spellCheck: false })}
        {field('smtpPass', 'SMTP password', { type: 'password', autoComplete: 'new-password' })}
        {field('smtpFrom', 'From address', { spellCheck: false })}
        {field('smtpTo', 'Send alerts to', { spellCheck: false })}
      </div>
      <div className="actions">
        <button type="button" className="btn" onClick={test} disabled={busy}>
          Send test
        </button>
        <button type="submit" className="btn btn-primary" disabled={!loaded || busy}>
          Save
        </button>
      </div>
    </form>
  );
}
