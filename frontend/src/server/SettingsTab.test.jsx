import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { SECRET_MASK } from '../format.js';
import { installBridge } from '../test/fakeBridge.js';
import SettingsTab from './SettingsTab.jsx';

const both = { rconPassword: true, crashGuard: true };

function renderTab(handlers, features = both) {
  const onSaved = vi.fn();
  const fake = installBridge({
    GetServerSetting: SECRET_MASK,
    GetCrashState: { autoRestart: false, pending: false, crashLoop: false, last: null },
    SetServerSetting: null,
    SetCrashAutoRestart: null,
    ...handlers,
  });
  render(
    <ToastProvider>
      <SettingsTab server={{ id: 7, status: 'running' }} features={features} onSaved={onSaved} />
    </ToastProvider>,
  );
  return { fake, onSaved };
}

const password = () => screen.getByLabelText('RCON password (optional)');
const save = () => screen.getByRole('button', { name: 'Save changes' });
const box = () => screen.getByLabelText('Restart automatically after a crash (up to 3 times in 10 minutes)');

describe('server settings', () => {
  it('sends the untouched mask back, so the stored password is kept, then the box', async () => {
    let answer;
    const { fake, onSaved } = renderTab({ GetServerSetting: () => new Promise((r) => (answer = r)) });
    // Nothing may be saved before the stored values are known: a blank would clear the password.
    expect(save().disabled).toBe(true);
    await act(async () => answer(SECRET_MASK));
    expect(password().value).toBe(SECRET_MASK);
    expect(box().checked).toBe(false);

    fireEvent.click(save());
    expect(await screen.findByText('Settings saved.')).toBeTruthy();
    expect(fake.calls.filter((c) => c[0].startsWith('Set'))).toEqual([
      ['SetServerSetting', 7, 'rcon_password', SECRET_MASK],
      ['SetCrashAutoRestart', 7, false],
    ]);
    expect(onSaved).toHaveBeenCalledTimes(1);

    fireEvent.change(password(), { target: { value: 'n3w-pass' } });
    fireEvent.click(box());
    fireEvent.click(save());
    await waitFor(() => expect(fake.callsOf('SetCrashAutoRestart')).toHaveLength(2));
    expect(fake.callsOf('SetServerSetting')[1]).toEqual([7, 'rcon_password', 'n3w-pass']);
    expect(fake.callsOf('SetCrashAutoRestart')[1]).toEqual([7, true]);
  });

  it('stops at the first failed save and shows its error', async () => {
    const { fake, onSaved } = renderTab({
      SetServerSetting: () => Promise.reject(new Error('credential encryption is unavailable on this machine; not saving rcon_password')),
    });
    await waitFor(() => expect(save().disabled).toBe(false));
    fireEvent.click(save());
    expect((await screen.findByRole('alert')).textContent).toMatch(/^credential encryption is unavailable/);
    expect(fake.callsOf('SetCrashAutoRestart')).toEqual([]);
    expect(onSaved).not.toHaveBeenCalled();
  });

  it.each([
    ['a reply', () => 'RCON connected on port 25575', 'ok-text', '✓ RCON connected on port 25575'],
    ['an error', () => Promise.reject(new Error('rcon: authentication failed')), 'bad-text', '✗ rcon: authentication failed'],
  ])('Test RCON shows %s', async (_, TestRcon, cls, text) => {
    let release;
    const gate = new Promise((r) => (release = r));
    const { fake } = renderTab({ TestRcon: () => gate.then(TestRcon) }, { rconPassword: true });
    await waitFor(() => expect(password().value).toBe(SECRET_MASK));
    fireEvent.click(screen.getByRole('button', { name: 'Test RCON' }));
    expect(screen.getByRole('button', { name: 'Testing…' }).disabled).toBe(true);
    await act(async () => release());
    const note = screen.getByRole('note');
    expect(note.textContent).toBe(text);
    expect(note.className).toBe(cls);
    expect(fake.callsOf('TestRcon')).toEqual([[7, SECRET_MASK]]);
  });
});
