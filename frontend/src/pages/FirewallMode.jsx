import { useEffect, useState } from 'react';
import { GetFirewallMode, GetFirewallSupported, SetFirewallMode } from '../api.js';
import { useToast } from '../components/Toast.jsx';

const MODES = [
  ['ask', 'Ask me when I create or start a server (recommended)'],
  ['auto', 'Add rules automatically'],
  ['off', 'Never change the firewall'],
];

// The Settings page's firewall mode, saved as soon as it is chosen. The modes only mean something
// where the platform firewall is managed; elsewhere the card says what Mavol does instead.
export default function FirewallModeCard() {
  const toast = useToast();
  const [mode, setMode] = useState('ask');
  const [supported, setSupported] = useState(null);

  useEffect(() => {
    let live = true;
    GetFirewallMode().then((m) => live && MODES.some(([v]) => v === m) && setMode(m), () => {});
    GetFirewallSupported().then(
      (s) => live && setSupported(Boolean(s)),
      () => live && setSupported(false),
    );
    return () => {
      live = false;
    };
  }, []);

  async function choose(next) {
    const before = mode;
    setMode(next);
    try {
      await SetFirewallMode(next);
      toast.ok('Firewall setting saved.');
    } catch (err) {
      setMode(before);
      toast.error(err);
    }
  }

  if (supported === null) return null;
  if (!supported) {
    return (
      <div className="card">
        <h2 className="card-title">Firewall</h2>
        <p className="hint">
          Mavol doesn&apos;t change the firewall on Linux. When a server is created, imported or started, Activity lists
          the ufw allow commands that open its ports, for when a firewall is on.
        </p>
      </div>
    );
  }
  return (
    <div className="card">
      <h2 className="card-title">Windows Firewall</h2>
      {MODES.map(([value, label]) => (
        <label key={value} className="choice">
          <input type="radio" name="firewall-mode" value={value} checked={mode === value} onChange={() => choose(value)} />
          <span>{label}</span>
        </label>
      ))}
    </div>
  );
}
