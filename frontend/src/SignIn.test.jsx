import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import SignIn, { REMEMBER_KEY } from './SignIn.jsx';
import { installBridge } from './test/fakeBridge.js';

const type = (label, value) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

describe('set-up form', () => {
  it('refuses different passwords without calling the application', () => {
    const fake = installBridge({ CompleteSetup: { id: 1 } });
    const done = vi.fn();
    render(<SignIn setup onSignedIn={done} />);
    expect(screen.getByText('Create your admin account to begin')).toBeTruthy();
    type('Username', 'admin');
    type('Password', 'secret1');
    type('Confirm password', 'secret2');
    fireEvent.click(screen.getByRole('button', { name: 'Create account' }));
    expect(screen.getByRole('alert').textContent).toBe('Passwords do not match.');
    expect(fake.calls).toEqual([]);
    expect(done).not.toHaveBeenCalled();
  });

  it('creates the administrator and signs in with the returned user', async () => {
    const user = { id: 1, username: 'admin', role: 'admin' };
    const fake = installBridge({ CompleteSetup: user });
    const done = vi.fn();
    render(<SignIn setup onSignedIn={done} />);
    type('Username', 'admin');
    type('Password', 'secret1');
    type('Confirm password', 'secret1');
    fireEvent.click(screen.getByRole('button', { name: 'Create account' }));
    await waitFor(() => expect(done).toHaveBeenCalledWith(user));
    expect(fake.callsOf('CompleteSetup')).toEqual([['admin', 'secret1']]);
  });
});

describe('remember username', () => {
  it.each([
    { title: 'ticking stores the name', stored: null, tick: true, name: ' bob ', after: 'bob' },
    { title: 'unticking removes the stored name', stored: 'alice', tick: false, name: 'alice', after: null },
    { title: 'staying ticked replaces the stored name', stored: 'alice', tick: true, name: 'carol', after: 'carol' },
  ])('$title', async ({ stored, tick, name, after }) => {
    if (stored) localStorage.setItem(REMEMBER_KEY, stored);
    installBridge({ Login: (u) => ({ id: 2, username: u.trim(), role: 'operator' }) });
    const done = vi.fn();
    render(<SignIn onSignedIn={done} />);
    const box = screen.getByLabelText('Remember username');
    expect(screen.getByLabelText('Username').value).toBe(stored ?? '');
    expect(box.checked).toBe(Boolean(stored));
    if (box.checked !== tick) fireEvent.click(box);
    type('Username', name);
    type('Password', 'pw');
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await waitFor(() => expect(done).toHaveBeenCalled());
    expect(localStorage.getItem(REMEMBER_KEY)).toBe(after);
  });

  it('keeps the stored name and shows the error when sign-in fails', async () => {
    localStorage.setItem(REMEMBER_KEY, 'alice');
    let reject;
    installBridge({ Login: () => new Promise((_, r) => (reject = r)) });
    render(<SignIn onSignedIn={() => {}} />);
    fireEvent.click(screen.getByLabelText('Remember username'));
    type('Password', 'wrong');
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    const waiting = await screen.findByRole('button', { name: 'Please wait…' });
    expect(waiting.disabled).toBe(true);
    reject(new Error('invalid username or password'));
    expect((await screen.findByRole('alert')).textContent).toBe('invalid username or password');
    expect(screen.getByRole('button', { name: 'Sign in' }).disabled).toBe(false);
    expect(localStorage.getItem(REMEMBER_KEY)).toBe('alice');
  });
});
