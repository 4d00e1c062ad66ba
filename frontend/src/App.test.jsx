import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import App from './App.jsx';
import { installBridge } from './test/fakeBridge.js';

const users = [
  { id: 1, username: 'boss', role: 'admin' },
  { id: 2, username: 'olly', role: 'operator' },
];

function boot(extra = {}) {
  return installBridge({
    IsSetup: true,
    GetVersion: '1.11.1',
    GetDataDir: '/data/mavol',
    Login: (name) => users.find((u) => u.username === name),
    GetUsers: users,
    GetActivity: null,
    GetServers: null,
    GetSystemInfo: {},
    Logout: null,
    ...extra,
  });
}

async function signIn(name) {
  fireEvent.change(await screen.findByLabelText('Username'), { target: { value: name } });
  fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'secret1' } });
  fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
  return screen.findByRole('navigation', { name: 'Main' });
}

describe('start-up', () => {
  it.each([
    [false, 'Create your admin account to begin'],
    [true, 'Sign in to your control deck'],
  ])('IsSetup %s opens the matching form', async (done, tag) => {
    boot({ IsSetup: done });
    render(<App />);
    expect(screen.getByText('MAVOL')).toBeTruthy();
    expect(await screen.findByText(tag)).toBeTruthy();
  });
});

describe('window frame', () => {
  it('opens on the dashboard and marks the selected page', async () => {
    boot();
    render(<App />);
    const nav = await signIn('olly');
    const labels = within(nav).getAllByRole('button').map((b) => b.textContent.replace(/^\W+/, ''));
    expect(labels).toEqual(['Dashboard', 'Servers', 'Library', 'Activity', 'Settings']);
    expect(within(nav).getByRole('button', { name: /Dashboard/ }).getAttribute('aria-current')).toBe('page');
    fireEvent.click(within(nav).getByRole('button', { name: /Activity/ }));
    expect(await screen.findByText('Nothing logged yet.')).toBeTruthy();
    fireEvent.click(within(nav).getByRole('button', { name: /Settings/ }));
    expect(within(nav).getByRole('button', { name: /Settings/ }).getAttribute('aria-current')).toBe('page');
    expect(screen.getByText('v1.11.1')).toBeTruthy();
  });

  it('hides the Accounts card from operators', async () => {
    const fake = boot();
    render(<App />);
    const nav = await signIn('olly');
    fireEvent.click(within(nav).getByRole('button', { name: /Settings/ }));
    expect(await screen.findByText('Account — olly')).toBeTruthy();
    expect(await screen.findByText('/data/mavol')).toBeTruthy();
    expect(screen.queryByText('Accounts')).toBeNull();
    expect(fake.callsOf('GetUsers')).toEqual([]);
  });

  it('shows administrators every account with delete for the others only', async () => {
    boot();
    render(<App />);
    const nav = await signIn('boss');
    fireEvent.click(within(nav).getByRole('button', { name: /Settings/ }));
    expect(await screen.findByText('olly')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Delete olly' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Delete boss' })).toBeNull();
  });

  it('takes every message away at sign-out, and shows none of work that ends after it', async () => {
    let changed;
    const fake = boot({ ChangePassword: () => new Promise((r) => (changed = r)) });
    render(<App features={{ crashGuard: true }} />);
    const nav = await signIn('olly');
    act(() => fake.emit('server:crashloop', { serverId: 1, message: 'Crash loop: Viking World' }));
    expect(screen.getByRole('alert')).toBeTruthy();
    fireEvent.click(within(nav).getByRole('button', { name: /Settings/ }));
    for (const [label, v] of [['Current password', 'old-one'], ['New password', 'new-one'], ['Confirm new password', 'new-one']]) {
      fireEvent.change(screen.getByLabelText(label), { target: { value: v } });
    }
    fireEvent.click(screen.getByRole('button', { name: 'Change password' }));
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    expect(await screen.findByText('Sign in to your control deck')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    await act(async () => changed(null));
    expect(screen.queryByText('Password changed.')).toBeNull();

    // The next sign-in shows its own.
    await signIn('olly');
    act(() => fake.emit('server:crashloop', { serverId: 1, message: 'Crash loop: Viking World' }));
    expect(screen.getByRole('alert').textContent).toBe('Crash loop: Viking World');
  });

  it('returns to the sign-in screen even when Logout fails', async () => {
    const fake = boot({ Logout: () => Promise.reject(new Error('boom')) });
    render(<App />);
    await signIn('olly');
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    expect(await screen.findByText('Sign in to your control deck')).toBeTruthy();
    expect(fake.callsOf('Logout')).toHaveLength(1);
  });
});

describe('settings', () => {
  it('refuses mismatched new passwords, then changes the password and clears the fields', async () => {
    const fake = boot({ ChangePassword: null });
    render(<App />);
    const nav = await signIn('olly');
    fireEvent.click(within(nav).getByRole('button', { name: /Settings/ }));
    const fill = (label, v) => fireEvent.change(screen.getByLabelText(label), { target: { value: v } });
    fill('Current password', 'old-one');
    fill('New password', 'new-one');
    fill('Confirm new password', 'other');
    fireEvent.click(screen.getByRole('button', { name: 'Change password' }));
    expect((await screen.findByRole('alert')).textContent).toBe('New passwords do not match.');
    expect(fake.callsOf('ChangePassword')).toEqual([]);
    fill('Confirm new password', 'new-one');
    fireEvent.click(screen.getByRole('button', { name: 'Change password' }));
    expect(await screen.findByText('Password changed.')).toBeTruthy();
    expect(fake.callsOf('ChangePassword')).toEqual([['olly', 'old-one', 'new-one']]);
    await waitFor(() => expect(screen.getByLabelText('Current password').value).toBe(''));
  });
});

describe('crash-loop notice', () => {
  it('tells every signed-in user, on any page, once switched on', async () => {
    const fake = boot();
    render(<App features={{ crashGuard: true }} />);
    await signIn('olly');
    const message = 'Crash loop: Viking World crashed 4 times in 10 minutes, so Mavol stopped restarting it. Check the crash details on the server page, then start it again yourself.';
    act(() => fake.emit('server:crashloop', { serverId: 1, name: 'Viking World', crashes: 4, message }));
    expect(screen.getByRole('alert').textContent).toBe(message);
  });
});
