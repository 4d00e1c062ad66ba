import { useCallback, useEffect, useState } from 'react';
import { on } from '../api.js';
import { AddFirewallRules, GetFirewallStatus, RemoveFirewallRules } from '../api.js';
import { CloseServerPort, GetConnectInfo, OpenServerPort } from '../api.js';
import { useToast } from '../components/Toast.jsx';

const FIREWALL_PILL = { open: 'Allowed', partial: 'Needs update' };

// The server's rule in the platform firewall; shown only where that firewall is managed.
export function FirewallCard({ serverId }) {
  const toast = useToast();
  const [status, setStatus] = useState(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(() => GetFirewallStatus(serverId).then((s) => setStatus(s ?? null), () => {}), [serverId]);

  useEffect(() => {
    load();
    return on('firewall:status', (e) => e && e.serverId === serverId && e.status && setStatus(e.status));
  }, [serverId, load]);

  if (!status?.supported) return null;

  async function run(op) {
    setBusy(true);
    try {
      setStatus(await op(serverId));
    } catch (err) {
      toast.error(err);
      load();
    } finally {
      setBusy(false);
    }
  }

  const open = status.state === 'open';
  const ports = status.portsText ? ` · ${status.portsText}` : '';
  return (
    <div className="card">
      <div className="row-actions">
        <h2 className="card-title">Windows Firewall</h2>
        <span className={`pill pill-${open ? 'ok' : 'warn'}`}>{FIREWALL_PILL[status.state] ?? 'Not allowed'}</span>
      </div>
      <p>{status.message}</p>
      <p className="hint">{` Rule: ${status.ruleName}${ports}`}</p>
      <div className="row-actions">
        {open ? (
          <button type="button" className="btn" disabled={busy} onClick={() => run(RemoveFirewallRules)}>
            Remove rule
          </button>
        ) : (
          <button type="button" className="btn btn-primary" disabled={busy} onClick={() => run(AddFirewallRules)}>
            {busy ? 'Waiting for Windows…' : status.state === 'partial' ? 'Fix rule' : 'Allow through firewall'}
          </button>
        )}
      </div>
      <p className="hint">Windows asks for admin permission once. Saying no never stops the server.</p>
    </div>
  );
}

// `value` is "" until known; `placeholder` shows instead, with nothing to copy.
function Address({ label, value, placeholder, toast }) {
  async function copy() {
    try {
      await navigator.clipboard.writeText(value);
      toast.ok('Copied to clipboard.');
    } catch (err) {
      toast.error(err);
    }
  }
  return (
    <div className="row">
      <div className="row-label">{label}</div>
      <div className="row-value">
        <code className="address">{value || placeholder}</code>
        {value && (
          <button type="button" className="btn btn-small" onClick={copy}>
            Copy
          </button>
        )}
      </div>
    </div>
  );
}

// The server's port on the home router, opened and closed over UPnP.
export function PortForwardCard({ serverId }) {
  const toast = useToast();
  const [info, setInfo] = useState(null);
  const [busy, setBusy] = useState(false);
  // The router's answer to the last open; it failed when the port is still not mapped.
  const [message, setMessage] = useState(null);

  const load = useCallback(() => GetConnectInfo(serverId).then((i) => setInfo(i ?? null), () => {}), [serverId]);
  useEffect(() => {
    load();
  }, [load]);

  async function open() {
    setBusy(true);
    try {
      const view = await OpenServerPort(serverId);
      setInfo(view);
      setMessage(view?.message ? { text: view.message, failed: !view.upnpOk } : null);
    } catch (err) {
      toast.error(err);
    } finally {
      setBusy(false);
    }
  }

  async function close() {
    setBusy(true);
    try {
      await CloseServerPort(serverId);
      setMessage(null);
      toast.ok('Port closed.');
      await load();
    } catch (err) {
      toast.error(err);
    } finally {
      setBusy(false);
    }
  }

  const port = info?.port ?? '';
  const mapped = Boolean(info?.upnpOk);
  // Both calls ask the address service, which may take seconds; until one answers the address
  // is being looked for, and after a failed lookup the card says so instead of "detecting…".
  const looking = !info || busy;
  const publicIp = !looking && info.publicIp ? `${info.publicIp}:${port}` : '';
  const lookupFailed = !looking && !info.publicIp;
  return (
    <div className="card">
      <div className="row-actions">
        <h2 className="card-title">Mavol Connect</h2>
        <span className={`pill pill-${mapped ? 'ok' : 'warn'}`}>{mapped ? 'Port open' : 'Not open'}</span>
      </div>
      <p className="hint">Open this server to the internet so friends can join — no manual port forwarding.</p>
      <Address
        label="Friends connect to"
        value={publicIp}
        placeholder={lookupFailed ? 'not found' : 'detecting…'}
        toast={toast}
      />
      {lookupFailed && (
        <p className="hint">{`Mavol couldn't find this PC's public address${info.publicIpError ? `: ${info.publicIpError}` : '.'}`}</p>
      )}
      <Address label="On your LAN" value={info?.localIp ? `${info.localIp}:${port}` : ''} placeholder={info ? '—' : 'detecting…'} toast={toast} />
      <div className="row-actions">
        {mapped ? (
          <button type="button" className="btn" disabled={busy} onClick={close}>
            Close port
          </button>
        ) : (
          <button type="button" className="btn btn-primary" disabled={busy || !info} onClick={open}>
            {busy ? 'Opening…' : 'Open to internet'}
          </button>
        )}
      </div>
      {busy && !mapped && (
        <p className="hint" role="status">
          {`Asking your router to forward port ${port} (TCP and UDP) to this PC…`}
        </p>
      )}
      {message && <p className={message.failed ? 'connect-message bad-text' : 'connect-message'}>{message.text}</p>}
    </div>
  );
}

export default function ConnectTab({ server }) {
  return (
    <>
      <FirewallCard serverId={server.id} />
      <PortForwardCard serverId={server.id} />
      <div className="card">
        <h2 className="card-title">How it works</h2>
        <p className="hint">
          Open to internet asks your router over UPnP to forward this server&apos;s port (TCP and UDP) to this PC.
          If UPnP is off on your router, turn it on in the router&apos;s settings, or forward the port there by hand.
        </p>
      </div>
    </>
  );
}
