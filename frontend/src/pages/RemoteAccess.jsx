import { useEffect, useState } from 'react';
import {
  AnswerAccountLink,
  AnswerRemotePairing,
  CancelRemotePairing,
  GetAccount,
  GetRemoteAccess,
  RevokeAllRemoteDevices,
  RevokeRemoteDevice,
  SetRemoteAccess,
  SignInAccount,
  SignOutAccount,
  StartRemotePairing,
} from '../api.js';
import { on } from '../bridge.js';
import ConfirmDialog from '../components/ConfirmDialog.jsx';
import Modal from '../components/Modal.jsx';
import { useToast } from '../components/Toast.jsx';
import { formatDate, formatDateTime } from '../format.js';

const withoutScheme = (url = '') => url.replace(/^[a-z]+:\/\//i, '');

// Reloads on the host's status and device changes.
function useRemoteView(load) {
  const [view, setView] = useState(null);
  useEffect(() => {
    let live = true;
    const reload = () => load().then((v) => live && setView(v), () => {});
    reload();
    const offs = [on('remote:status', reload), on('remote:devices', reload)];
    return () => {
      live = false;
      offs.forEach((off) => off && off());
    };
  }, [load]);
  return [view, setView];
}

function Approval({ title, prompt, check, match, children, onAnswer, onClose }) {
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  async function answer(allow) {
    setBusy(true);
    try {
      await onAnswer(allow);
    } catch (err) {
      toast.error(err);
    } finally {
      onClose();
    }
  }
  return (
    <Modal title={title} onClose={onClose}>
      <p>{prompt}</p>
      <p>{check}</p>
      <p className="match-code" style={{ fontSize: '2em', letterSpacing: '0.2em' }}>
        {match}
      </p>
      <p>{children}</p>
      <div className="actions">
        <button type="button" className="btn btn-ghost" onClick={() => answer(false)} disabled={busy}>
          Deny
        </button>
        <button type="button" className="btn" onClick={() => answer(true)} disabled={busy}>
          Allow
        </button>
      </div>
    </Modal>
  );
}

function Countdown({ exp, onExpired }) {
  const [now, setNow] = useState(() => Math.floor(Date.now() / 1000));
  useEffect(() => {
    const t = setInterval(() => setNow(Math.floor(Date.now() / 1000)), 1000);
    return () => clearInterval(t);
  }, []);
  const left = exp - now;
  useEffect(() => {
    if (left <= 0) onExpired();
  }, [left, onExpired]);
  if (left <= 0) return null;
  return <p className="sub">{`Expires in ${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`}</p>;
}

export function RemoteAccessCard() {
  const toast = useToast();
  const [view, setView] = useRemoteView(GetRemoteAccess);
  const [code, setCode] = useState(null);
  const [pairing, setPairing] = useState(false);
  const [request, setRequest] = useState(null);
  const [removing, setRemoving] = useState(null);

  useEffect(() => on('remote:pair', (r) => setRequest(r)), []);

  async function toggle(onNow) {
    try {
      setView(await SetRemoteAccess(onNow));
      if (!onNow) setCode(null);
    } catch (err) {
      toast.error(err);
      GetRemoteAccess().then(setView, () => {});
    }
  }
  async function pair() {
    setPairing(true);
    try {
      setCode(await StartRemotePairing());
    } catch (err) {
      toast.error(err);
    } finally {
      setPairing(false);
    }
  }
  function cancel() {
    setCode(null);
    CancelRemotePairing().catch(() => {});
  }

  if (!view) return null;
  const phones = (view.devices || []).filter((d) => !d.acct);
  const status = view.connected ? 'Connected' : view.error ? `Not connected (${view.error})` : 'Connecting…';
  return (
    <div className="card">
      <h2 className="card-title">Remote access (phone)</h2>
      <label className="check">
        <input type="checkbox" checked={view.enabled} onChange={(e) => toggle(e.target.checked)} />
        <span>{view.enabled ? 'On' : 'Off'}</span>
      </label>
      <p className="sub">
        Phones see your servers, players, graphs and alerts, and can start, stop and restart them from anywhere.
        This PC connects out to the relay service, so nothing needs forwarding or installing. Everything between
        phone and PC is end-to-end encrypted. Phones can't delete servers, edit files, kick or ban.
      </p>
      {view.enabled && (
        <>
          <p>{`Status: ${status}`}</p>
          {view.connected && !code && (
            <button type="button" className="btn btn-small" onClick={pair} disabled={pairing}>
              Pair a phone
            </button>
          )}
          {code && (
            <div className="pairing">
              <img src={code.qr} width={180} height={180} alt="Pairing QR code" style={{ background: '#fff' }} />
              <p>{`Scan with your phone's camera, or open ${withoutScheme(view.appUrl)} and enter:`}</p>
              <p className="pair-code" style={{ fontSize: '2em', letterSpacing: '0.2em' }}>
                {code.code}
              </p>
              <Countdown exp={code.exp} onExpired={() => setCode(null)} />
              <button type="button" className="btn btn-ghost btn-small" onClick={cancel}>
                Cancel
              </button>
            </div>
          )}
        </>
      )}
      <h3>Paired phones</h3>
      {phones.length === 0 && <p className="sub">None yet.</p>}
      {phones.map((d) => (
        <div className="row" key={d.id}>
          <div className="row-label">{d.name}</div>
          <div className="row-value">
            <span className="sub">
              Paired {formatDate(d.created)}
              {d.lastSeen > 0 && ` · last used ${formatDateTime(d.lastSeen)}`}
            </span>
            <button type="button" className="btn btn-ghost btn-small" onClick={() => setRemoving(d)}>
              Remove
            </button>
          </div>
        </div>
      ))}
      {phones.length > 1 && (
        <button type="button" className="btn btn-ghost btn-small" onClick={() => setRemoving('all')}>
          Remove all
        </button>
      )}
      {removing && (
        <ConfirmDialog
          title={removing === 'all' ? 'Remove all' : 'Remove'}
          confirmLabel="Remove"
          busyLabel="Removing…"
          onClose={() => setRemoving(null)}
          onDone={() => setRemoving(null)}
          onConfirm={async () => {
            setView(removing === 'all' ? await RevokeAllRemoteDevices() : await RevokeRemoteDevice(removing.id));
            return 'Removed.';
          }}
        >
          <p>
            {removing === 'all'
              ? 'Remove every paired phone? They lose access straight away.'
              : `Remove "${removing.name}"? It loses access straight away.`}
          </p>
        </ConfirmDialog>
      )}
      {request && (
        <Approval
          title="Pair a phone"
          prompt={`Allow "${request.name}" to use Mavol?`}
          check="Check your phone shows the same number:"
          match={request.match}
          onClose={() => setRequest(null)}
          onAnswer={async (allow) => {
            setView(await AnswerRemotePairing(request.reqId, allow));
            if (allow) {
              toast.ok(`"${request.name}" can now use Mavol from anywhere.`);
              setCode(null);
            }
          }}
        >
          It will be able to see your servers and start, stop and restart them.
        </Approval>
      )}
    </div>
  );
}

export function AccountCard() {
  const toast = useToast();
  const [view, setView] = useRemoteView(GetAccount);
  const [signing, setSigning] = useState(false);
  const [link, setLink] = useState(null);
  const [request, setRequest] = useState(null);
  const [signingOut, setSigningOut] = useState(false);

  useEffect(() => on('remote:link', (r) => setRequest(r)), []);
  useEffect(() => {
    if (view?.pending?.length && !request) setRequest(view.pending[0]);
  }, [view]); // eslint-disable-line react-hooks/exhaustive-deps

  async function signIn() {
    setSigning(true);
    try {
      setLink(await SignInAccount());
    } catch (err) {
      toast.error(err);
    } finally {
      setSigning(false);
    }
  }

  if (!view) return null;
  return (
    <div className="card">
      <h2 className="card-title">Mavol account</h2>
      <p className="sub">
        Signing in lets you manage all your PCs from the web panel at {withoutScheme(view.panelUrl)} in any browser,
        with a passkey instead of a password, end-to-end encrypted.
      </p>
      {view.linked ? (
        <>
          <p>{`Signed in as ${view.email}`}</p>
          <p className="sub">
            Since {formatDate(view.since)}
            {view.lastSeen > 0 && ` · web panel last used ${formatDateTime(view.lastSeen)}`}
          </p>
          <div className="row-actions">
            {/* The shell opens web links in the system browser; other addresses are no panel. */}
            {/^https?:\/\//i.test(view.panelUrl ?? '') && (
              <a className="btn btn-small" href={view.panelUrl} target="_blank" rel="noreferrer">
                Open web panel
              </a>
            )}
            <button type="button" className="btn btn-ghost btn-small" onClick={() => setSigningOut(true)}>
              Sign out
            </button>
          </div>
        </>
      ) : (
        <>
          <button type="button" className="btn btn-small" onClick={signIn} disabled={signing}>
            {signing ? 'Connecting…' : 'Sign in to Mavol account'}
          </button>
          {link && (
            <>
              <p>Finish signing in in your browser.</p>
              <p className="sub">{`Browser didn't open? Go to ${link.url}`}</p>
            </>
          )}
        </>
      )}
      {signingOut && (
        <ConfirmDialog
          title="Sign out"
          confirmLabel="Sign out"
          busyLabel="Signing out…"
          onClose={() => setSigningOut(false)}
          onDone={() => setSigningOut(false)}
          onConfirm={async () => {
            setView(await SignOutAccount());
            return 'Signed out.';
          }}
        >
          <p>Sign this PC out of your Mavol account? The web panel loses access straight away. Paired phones keep working.</p>
        </ConfirmDialog>
      )}
      {request && (
        <Approval
          title="Mavol account"
          prompt={`Add this PC to ${request.email}'s Mavol account?`}
          check="Check your browser shows the same number:"
          match={request.match}
          onClose={() => setRequest(null)}
          onAnswer={async (allow) => {
            setView(await AnswerAccountLink(request.reqId, allow));
            if (allow) {
              toast.ok(`This PC is now on your Mavol account (${request.email}).`);
              setLink(null);
            }
          }}
        >
          The web panel will be able to see your servers and start, stop and restart them. Only allow this if you just
          signed in yourself.
        </Approval>
      )}
    </div>
  );
}
