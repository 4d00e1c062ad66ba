import { useEffect, useRef, useState } from 'react';
import { InstallServerFiles, on } from '../api.js';
import Modal from '../components/Modal.jsx';
import { useToast } from '../components/Toast.jsx';

export const INSTALL_LINES_KEPT = 601;

// The tag of a message that announces the install of a server's files, withdrawn as it ends.
export const installToastTag = (serverId) => `install:${serverId}`;

const keep = (lines) => (lines.length > INSTALL_LINES_KEPT ? lines.slice(lines.length - INSTALL_LINES_KEPT) : lines);

// Runs the server's game-file install and shows its output until it ends.
export default function InstallDialog({ serverId, onClose }) {
  const toast = useToast();
  const [lines, setLines] = useState(['Starting installer…']);
  const [result, setResult] = useState(null); // { ok, error } once the install ended
  const logRef = useRef(null);

  useEffect(() => {
    if (result) toast.withdraw(installToastTag(serverId));
  }, [result, serverId, toast]);

  useEffect(() => {
    let live = true;
    const mine = (e) => e && e.serverId === serverId;
    const offs = [
      on('install:line', (e) => mine(e) && setLines((l) => keep([...l, String(e.line ?? '')]))),
      on('install:done', (e) => mine(e) && setResult({ ok: Boolean(e.ok), error: String(e.error ?? '') })),
    ];
    InstallServerFiles(serverId).catch((err) => {
      if (!live) return;
      const error = err?.message ?? String(err);
      setLines((l) => keep([...l, `ERROR: ${error}`]));
      setResult({ ok: false, error });
    });
    return () => {
      live = false;
      offs.forEach((off) => off());
    };
  }, [serverId]);

  useEffect(() => {
    const el = logRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [lines]);

  return (
    <Modal title="Install game files" wide>
      <div className="install-log console" ref={logRef}>
        {lines.map((line, i) => (
          <div key={i} className={`install-line${line.startsWith('ERROR') ? ' install-error' : ''}`}>
            {line}
          </div>
        ))}
      </div>
      {result && (
        <p className={result.ok ? 'ok-text' : 'bad-text'}>{result.ok ? '✓ Installed' : `✗ ${result.error}`}</p>
      )}
      <div className="actions">
        <button type="button" className="btn btn-primary" disabled={!result} onClick={onClose}>
          {result ? 'Close' : 'Installing…'}
        </button>
      </div>
    </Modal>
  );
}
