import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { SECRET_MASK } from '../format.js';
import { installBridge } from '../test/fakeBridge.js';
import SettingsTab from './SettingsTab.jsx';

const both = { rconPassword: true, crashGuard: true };

const SERVER = { id: 7, name: 'Valhalla', gameId: 3, port: 2456, maxPlayers: 10, launchArgs: '-public 1', autoStart: false, status: 'stopped', directory: '/srv/7-valhalla' };

function renderTab(handlers, features = both) {
  const onSaved = vi.fn();
  const onDeleted = vi.fn();
  const fake = installBridge({
    UpdateServer: null,
    DeleteServer: null,
    CheckDeleteServer: { refusal: '', keepsFolder: '' },
    GetServerSetting: SECRET_MASK,
    GetCrashState: { autoRestart: false, pending: false, crashLoop: false, last: null },
    SetServerSetting: null,
    SetCrashAutoRestart: null,
    GetGameSettings: [],
    ...handlers,
  });
  render(
    <ToastProvider>
      <SettingsTab server={SERVER} features={features} onSaved={onSaved} onDeleted={onDeleted} />
    </ToastProvider>,
  );
  return { fake, onSaved, onDeleted };
}

const field = (label) => screen.getByLabelText(label);
const type = (label, value) => fireEvent.change(field(label), { target: { value } });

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
    expect(fake.calls.filter((c) => /^(Set|Update)/.test(c[0]))).toEqual([
      ['UpdateServer', SERVER],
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

  it('saves the edited record, multi-line arguments and auto-start as typed', async () => {
    const { fake } = renderTab({});
    expect(field('Server name').value).toBe('Valhalla');
    expect(field('Port').value).toBe('2456');
    expect(field('Launch arguments').value).toBe('-public 1');
    type('Server name', '  Asgard  ');
    type('Port', ' 2460 ');
    type('Max players', '0');
    type('Launch arguments', '-public 1\n-crossplay');
    fireEvent.click(field('Start automatically with Mavol'));
    await waitFor(() => expect(save().disabled).toBe(false));
    fireEvent.click(save());
    await waitFor(() => expect(fake.callsOf('UpdateServer')).toHaveLength(1));
    expect(fake.callsOf('UpdateServer')[0][0]).toEqual({
      ...SERVER,
      name: 'Asgard',
      port: 2460,
      maxPlayers: 0,
      launchArgs: '-public 1\n-crossplay',
      autoStart: true,
    });
  });

  it.each([
    ['UpdateServer', 'stop the server before editing it', []],
    ['SetServerSetting', 'credential encryption is unavailable on this machine; not saving rcon_password', ['UpdateServer']],
    ['SetCrashAutoRestart', 'not found', ['UpdateServer', 'SetServerSetting']],
  ])('stops at a failed %s and shows its error', async (op, text, before) => {
    const { fake, onSaved } = renderTab({ [op]: () => Promise.reject(new Error(text)) });
    await waitFor(() => expect(save().disabled).toBe(false));
    fireEvent.click(save());
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    const writes = fake.calls.map((c) => c[0]).filter((n) => /^(Set|Update)/.test(n));
    expect(writes).toEqual([...before, op]);
    expect(onSaved).not.toHaveBeenCalled();
  });

  it.each([
    ['Port', 'abc', 'Port must be a whole number from 1 to 65535.'],
    ['Port', '70000', 'Port must be a whole number from 1 to 65535.'],
    ['Port', '0', 'Port must be a whole number from 1 to 65535.'],
    ['Port', '', 'Port must be a whole number from 1 to 65535.'],
    ['Max players', '-1', 'Max players must be a whole number, 0 or more.'],
    ['Max players', '2.5', 'Max players must be a whole number, 0 or more.'],
    ['Server name', '   ', 'Name your server first.'],
  ])('refuses %s %j with a message and sends nothing', async (label, value, text) => {
    const { fake } = renderTab({});
    type(label, value);
    await waitFor(() => expect(save().disabled).toBe(false));
    fireEvent.click(save());
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(fake.callsOf('UpdateServer')).toEqual([]);
  });

  it('deletes only after the inline confirmation, with or without the files', async () => {
    const { fake, onDeleted } = renderTab({});
    fireEvent.click(screen.getByRole('button', { name: 'Delete server' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(fake.callsOf('DeleteServer')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Delete server' }));
    fireEvent.click(field('also delete files'));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm delete' }));
    expect(await screen.findByText('Server deleted.')).toBeTruthy();
    expect(fake.callsOf('DeleteServer')).toEqual([[7, true]]);
    expect(onDeleted).toHaveBeenCalledTimes(1);
  });

  it('says the delete is under way until it answers', async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    const { onDeleted } = renderTab({ DeleteServer: () => gate });
    fireEvent.click(screen.getByRole('button', { name: 'Delete server' }));
    fireEvent.click(field('also delete files'));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm delete' }));
    const busy = await screen.findByRole('button', { name: 'Deleting…' });
    expect(busy.disabled).toBe(true);
    expect(onDeleted).not.toHaveBeenCalled();
    await act(async () => release(null));
    expect(onDeleted).toHaveBeenCalledTimes(1);
  });

  it('keeps the page when the delete is refused', async () => {
    const { onDeleted } = renderTab({ DeleteServer: () => Promise.reject(new Error('stop the server before deleting it')) });
    fireEvent.click(screen.getByRole('button', { name: 'Delete server' }));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm delete' }));
    expect((await screen.findByRole('alert')).textContent).toBe('stop the server before deleting it');
    expect(onDeleted).not.toHaveBeenCalled();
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

const GAME_SETTINGS = [
  { key: 'GameWorld', label: 'Game world', type: 'text', group: 'World', value: 'Navezgane', description: 'The map.', apply: { kind: 'configfile' } },
  { key: 'EACEnabled', label: 'EAC enabled', type: 'bool', group: 'Anti-Cheat', value: 'True', apply: { kind: 'configfile' } },
  { key: 'Region', label: 'Region', type: 'select', value: 'Europe', options: [{ value: 'Asia', label: 'Asia' }, { value: 'Europe', label: 'Europe' }], apply: { kind: 'configfile' } },
  { key: 'ServerPassword', label: 'Server password', type: 'password', group: 'World', value: SECRET_MASK, apply: { kind: 'configfile' } },
  { key: 'XPMultiplier', label: 'XP multiplier', type: 'number', group: 'Anti-Cheat', value: '100', apply: { kind: 'configfile' } },
];

describe('game settings', () => {
  it('is hidden for a game without settings', async () => {
    const { fake } = renderTab({});
    await waitFor(() => expect(fake.callsOf('GetGameSettings')).toEqual([[7]]));
    expect(screen.queryByText('Applied to the game server each time it starts.')).toBeNull();
  });

  it('groups by section in first-appearance order with one control per type, and sends every value back', async () => {
    const { fake } = renderTab({ GetGameSettings: GAME_SETTINGS, SetGameSettings: null });
    await screen.findByText('Applied to the game server each time it starts.');
    const headings = screen.getAllByRole('heading', { level: 4 }).map((h) => h.textContent);
    expect(headings).toEqual(['World', 'Anti-Cheat', 'General']);
    expect(screen.getByText('The map.').tagName).toBe('SMALL');
    expect(field('Region').tagName).toBe('SELECT');
    expect(field('Server password').type).toBe('password');
    // ARK's "True" reads as ticked; unticking stores "false".
    const eac = field('EAC enabled');
    expect(eac.closest('label').textContent).toBe('enabled');
    expect(eac.checked).toBe(true);
    fireEvent.click(eac);
    type('XP multiplier', '150');
    fireEvent.click(screen.getByRole('button', { name: 'Save game settings' }));
    await screen.findByText('Game settings saved.');
    expect(fake.callsOf('SetGameSettings')).toEqual([
      [7, { GameWorld: 'Navezgane', EACEnabled: 'false', Region: 'Europe', ServerPassword: SECRET_MASK, XPMultiplier: '150' }],
    ]);
  });

  it.each([
    ['True', true],
    ['TRUE', true],
    ['On', true],
    ['1', true],
    [' true ', true],
    ['False', false],
    ['0', false],
    ['yes please', false],
    ['', false],
  ])('a bool stored as %j is ticked: %s', async (value, checked) => {
    renderTab({ GetGameSettings: [{ ...GAME_SETTINGS[1], value }] });
    expect((await screen.findByLabelText('EAC enabled')).checked).toBe(checked);
  });

  it('shows a refusal under the card', async () => {
    renderTab({
      GetGameSettings: GAME_SETTINGS,
      SetGameSettings: () => {
        throw new Error('invalid value for "XP multiplier": must be a number');
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Save game settings' }));
    expect((await screen.findByRole('alert')).textContent).toBe('invalid value for "XP multiplier": must be a number');
  });
});
