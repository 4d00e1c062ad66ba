import { useState } from 'react';
import { CompleteSetup, Login } from './api.js';
import { errorText } from './format.js';
import logo from './assets/logo.svg';

export const REMEMBER_KEY = 'mavol.rememberUsername';

function storedName() {
  try {
    return localStorage.getItem(REMEMBER_KEY) ?? '';
  } catch {
    return '';
  }
}

function remember(name, keep) {
  try {
    if (keep) localStorage.setItem(REMEMBER_KEY, name);
    else localStorage.removeItem(REMEMBER_KEY);
  } catch {
    // Storage can be unavailable; signing in must not depend on it.
  }
}

export default function SignIn({ setup, onSignedIn }) {
  const [username, setUsername] = useState(() => (setup ? '' : storedName()));
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [keep, setKeep] = useState(() => !setup && storedName() !== '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  async function submit(e) {
    e.preventDefault();
    if (busy) return;
    if (setup && password !== confirm) {
      setError('Passwords do not match.');
      return;
    }
    setError('');
    setBusy(true);
    try {
      const user = setup ? await CompleteSetup(username, password) : await Login(username, password);
      if (!setup) remember(username.trim(), keep);
      onSignedIn(user);
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  }

  return (
    <div className="signin">
      <form className="signin-card" onSubmit={submit} noValidate>
        <div className="signin-brand">
          <img src={logo} alt="" className="signin-logo" />
          <div className="brand-name">MAVOL</div>
        </div>
        <p className="signin-tag">{setup ? 'Create your admin account to begin' : 'Sign in to your control deck'}</p>
        {error && (
          <div className="form-error" role="alert">
            {error}
          </div>
        )}
        <label className="field">
          <span>Username</span>
          <input value={username} onChange={(e) => setUsername(e.target.value)} autoComplete="username" autoFocus />
        </label>
        <label className="field">
          <span>Password</span>
          <input
            type="password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            autoComplete={setup ? 'new-password' : 'current-password'}
          />
        </label>
        {setup ? (
          <label className="field">
            <span>Confirm password</span>
            <input type="password" value={confirm} onChange={(e) => setConfirm(e.target.value)} autoComplete="new-password" />
          </label>
        ) : (
          <label className="check">
            <input type="checkbox" checked={keep} onChange={(e) => setKeep(e.target.checked)} />
            <span>Remember username</span>
          </label>
        )}
        <button type="submit" className="btn btn-primary btn-block" disabled={busy}>
          {busy ? 'Please wait…' : setup ? 'Create account' : 'Sign in'}
        </button>
      </form>
    </div>
  );
}
