import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import Settings from './Settings.jsx';

const admin = { id: 1, username: 'alice', role: 'admin' };

describe('accounts', () => {
  it('asks before deleting an account and confirms with a toast', async () => {
    let users = [admin, { id: 2, username: 'oscar', role: 'operator' }];
    const fake = installBridge({
      GetUsers: () => users,
      GetDataDir: '/data',
      DeleteAccount: (id) => void (users = users.filter((u) => u.id !== id)),
    });
    render(
      <ToastProvider>
        <Settings user={admin} version="1.0" />
      </ToastProvider>,
    );
    expect(screen.queryByRole('button', { name: 'Delete alice' })).toBeNull();
    fireEvent.click(await screen.findByRole('button', { name: 'Delete oscar' }));
    const dialog = screen.getByRole('dialog', { name: 'Delete account' });
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf('DeleteAccount')).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Delete oscar' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete account' }));
    expect(await screen.findByText('Deleted account “oscar”.')).toBeTruthy();
    expect(fake.callsOf('DeleteAccount')).toEqual([[2]]);
    await waitFor(() => expect(screen.queryByText('oscar')).toBeNull());
    expect(dialog.isConnected).toBe(false);
  });
});

describe('about card', () => {
  it('checks for updates with its three answers and springs the box back on failure', async () => {
    let answer = { available: true, checked: true, version: '1.12.0' };
    const fake = installBridge({
      GetUsers: [admin],
      GetDataDir: '/data',
      GetAutoCheckUpdates: true,
      CheckForUpdate: () => answer,
      SetAutoCheckUpdates: () => {
        throw new Error('database is closed');
      },
    });
    render(
      <ToastProvider>
        <Settings user={admin} version="1.11.1" extras={{ updateCheck: true }} />
      </ToastProvider>,
    );
    const toast = () => [...document.querySelectorAll('.toast')].at(-1)?.textContent; // the newest
    for (const [a, text] of [
      [{ available: true, checked: true, version: '1.12.0' }, 'Mavol 1.12.0 is available — use the Update button at the top.'],
      [{ available: false, checked: true }, "You're on the latest version."],
      [{ available: false, checked: false }, "Couldn't reach the update server — try again later."],
    ]) {
      answer = a;
      fireEvent.click(await screen.findByRole('button', { name: 'Check for updates' }));
      await waitFor(() => expect(toast()).toBe(text));
    }
    const box = screen.getByRole('checkbox', { name: 'Check automatically' });
    await waitFor(() => expect(box.checked).toBe(true));
    fireEvent.click(box);
    await waitFor(() => expect(toast()).toBe('database is closed'));
    expect(box.checked).toBe(true);
    expect(fake.callsOf('SetAutoCheckUpdates')).toEqual([[false]]);
  });
});
