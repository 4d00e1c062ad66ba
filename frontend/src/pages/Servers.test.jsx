import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import InstallDialog from '../server/InstallDialog.jsx';
import Servers from './Servers.jsx';

const games = [
  { id: 1, name: 'Valheim', defaultPort: 2456, requiresSteamCmd: true, steamAppId: '896660' },
  { id: 2, name: 'Terraria', defaultPort: 7777, requiresSteamCmd: false, steamAppId: '' },
];
const servers = [
  { id: 1, name: 'Viking', gameName: 'Valheim', gameIcon: 'VH', port: 2456, status: 'running', playerCount: -1, maxPlayers: 10 },
  { id: 2, name: 'Lonely', gameName: '', gameIcon: '', port: 7777, status: 'stopped', playerCount: 0, maxPlayers: 0 },
];

function renderPage(extra = {}, onOpenServer = vi.fn()) {
  const fake = installBridge({ GetServers: servers, GetGames: games, CreateServer: { id: 3 }, ...extra });
  render(
    <ToastProvider>
      <Servers onOpenServer={onOpenServer} />
    </ToastProvider>,
  );
  return fake;
}

const row = (name) => screen.getByText(name).closest('li');

describe('server list', () => {
  it('shows unknown players as "?" and applies events without reloading', async () => {
    const fake = renderPage();
    await screen.findByText('Viking');
    const viking = row('Viking');
    expect(within(viking).getByText('?/10').title).toMatch(/^Player count unavailable/);
    expect(within(viking).getAllByText('—')).toHaveLength(2);
    expect(within(row('Lonely')).getByText('Unknown game · :7777')).toBeTruthy();
    expect(within(row('Lonely')).getByText('stopped')).toBeTruthy();

    act(() => {
      fake.emit('server:players', { serverId: 1, count: 3 });
      fake.emit('server:stats', { serverId: 1, cpu: 12.6, memMb: 1536, uptimeSec: 9 });
      fake.emit('server:status', { serverId: 2, status: 'starting' });
    });
    expect(within(viking).getByText('3/10')).toBeTruthy();
    expect(within(viking).getByText('13%')).toBeTruthy();
    expect(within(viking).getByText('1.5G')).toBeTruthy();
    expect(within(row('Lonely')).getByText('0/∞')).toBeTruthy();
    expect(within(row('Lonely')).getByRole('button', { name: 'Stop' })).toBeTruthy();
    expect(fake.callsOf('GetServers')).toHaveLength(1);
  });

  it('follows servers added, edited and deleted in another window', async () => {
    let listed = servers;
    const fake = renderPage({ GetServers: () => listed });
    await screen.findByText('Viking');
    listed = [{ ...servers[0], name: 'Longship' }, { ...servers[1], id: 3, name: 'Newcomer' }];
    act(() => fake.emit('servers:changed', { deleted: [2], added: [3], changed: [1] }));
    expect(await screen.findByText('Newcomer')).toBeTruthy();
    expect(screen.getByText('Longship')).toBeTruthy();
    expect(screen.queryByText('Viking')).toBeNull();
    expect(screen.queryByText('Lonely')).toBeNull();
  });
});

describe('new server dialog', () => {
  it('needs a name, then creates with the trimmed name and the chosen game’s port', async () => {
    const fake = renderPage();
    await screen.findByText('Viking');
    fireEvent.click(screen.getByRole('button', { name: 'New server' }));
    const dialog = screen.getByRole('dialog', { name: 'New server' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create server' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Name your server first.');
    expect(fake.callsOf('CreateServer')).toEqual([]);

    fireEvent.change(within(dialog).getByPlaceholderText('My Survival World'), { target: { value: '  Drop Zone ' } });
    fireEvent.change(within(dialog).getByLabelText('Game'), { target: { value: '2' } });
    expect(within(dialog).getByLabelText('Port').value).toBe('7777');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create server' }));
    expect(await screen.findByText('Created “Drop Zone”.')).toBeTruthy();
    expect(fake.callsOf('CreateServer')).toEqual([[{ name: 'Drop Zone', gameId: 2, port: 7777, maxPlayers: 20, launchArgs: '' }]]);
    await waitFor(() => expect(fake.callsOf('GetServers')).toHaveLength(2));
  });

  it('keeps the dialog open and reloads the list when the create fails', async () => {
    const fake = renderPage({
      CreateServer: () => {
        throw new Error('mkdir /data/servers/3-x: no space left on device');
      },
    });
    await screen.findByText('Viking');
    fireEvent.click(screen.getByRole('button', { name: 'New server' }));
    const dialog = screen.getByRole('dialog', { name: 'New server' });
    fireEvent.change(within(dialog).getByPlaceholderText('My Survival World'), { target: { value: 'Full' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create server' }));
    expect((await screen.findByRole('alert')).textContent).toMatch(/no space left on device/);
    await waitFor(() => expect(fake.callsOf('GetServers')).toHaveLength(2));
    expect(screen.getByRole('dialog', { name: 'New server' })).toBeTruthy();
  });

  it('takes the first game once the catalogue arrives after the dialog opened', async () => {
    let answer;
    const fake = renderPage({ GetGames: () => new Promise((r) => (answer = r)) });
    await screen.findByText('Viking');
    fireEvent.click(screen.getByRole('button', { name: 'New server' }));
    const dialog = screen.getByRole('dialog', { name: 'New server' });
    await act(async () => answer(games));
    expect(within(dialog).getByLabelText('Port').value).toBe('2456');
    fireEvent.change(within(dialog).getByPlaceholderText('My Survival World'), { target: { value: 'Late' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create server' }));
    await waitFor(() => expect(fake.callsOf('CreateServer')).toHaveLength(1));
    expect(fake.callsOf('CreateServer')[0][0]).toMatchObject({ gameId: 1, port: 2456 });
  });

  it('offers the SteamCMD download for SteamCMD games and opens the new server to install it', async () => {
    const open = vi.fn();
    renderPage({}, open);
    await screen.findByText('Viking');
    fireEvent.click(screen.getByRole('button', { name: 'New server' }));
    const dialog = screen.getByRole('dialog', { name: 'New server' });
    const box = within(dialog).getByLabelText('Download game files now (via SteamCMD)');
    expect(box.checked).toBe(true);
    fireEvent.change(within(dialog).getByLabelText('Game'), { target: { value: '2' } });
    expect(within(dialog).queryByLabelText('Download game files now (via SteamCMD)')).toBeNull();
    fireEvent.change(within(dialog).getByLabelText('Game'), { target: { value: '1' } });
    fireEvent.change(within(dialog).getByPlaceholderText('My Survival World'), { target: { value: 'Vale' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create server' }));
    expect(await screen.findByText('Created “Vale” — downloading files…')).toBeTruthy();
    expect(open).toHaveBeenCalledWith(3, true);
  });

  it('withdraws the download message when the install it opened ends failed', async () => {
    installBridge({
      GetServers: servers,
      GetGames: games,
      CreateServer: { id: 3 },
      InstallServerFiles: () => Promise.reject(new Error('steamcmd is not installed')),
    });
    function Page() {
      const [installing, setInstalling] = useState(null);
      return (
        <>
          <Servers onOpenServer={setInstalling} />
          {installing != null && <InstallDialog serverId={installing} onClose={() => {}} />}
        </>
      );
    }
    render(
      <ToastProvider>
        <Page />
      </ToastProvider>,
    );
    await screen.findByText('Viking');
    fireEvent.click(screen.getByRole('button', { name: 'New server' }));
    fireEvent.change(screen.getByPlaceholderText('My Survival World'), { target: { value: 'Vale' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create server' }));
    expect(await screen.findByText('✗ steamcmd is not installed')).toBeTruthy();
    // Withdrawn once the end is shown, in the effect that follows it.
    await waitFor(() => expect(screen.queryByText('Created “Vale” — downloading files…')).toBeNull());
  });

  it('creates without opening when the download box is cleared', async () => {
    const open = vi.fn();
    renderPage({}, open);
    await screen.findByText('Viking');
    fireEvent.click(screen.getByRole('button', { name: 'New server' }));
    const dialog = screen.getByRole('dialog', { name: 'New server' });
    fireEvent.click(within(dialog).getByLabelText('Download game files now (via SteamCMD)'));
    fireEvent.change(within(dialog).getByPlaceholderText('My Survival World'), { target: { value: 'Vale' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create server' }));
    expect(await screen.findByText('Created “Vale”.')).toBeTruthy();
    expect(open).not.toHaveBeenCalled();
  });

  it.each([
    ['Port', 'abc', 'Port must be a whole number from 0 to 65535 (0 = the game’s default).'],
    ['Port', '70000', 'Port must be a whole number from 0 to 65535 (0 = the game’s default).'],
    ['Max players', '-2', 'Max players must be a whole number, 0 or more.'],
  ])('says why %s %j is refused instead of doing nothing', async (label, value, text) => {
    const fake = renderPage();
    await screen.findByText('Viking');
    fireEvent.click(screen.getByRole('button', { name: 'New server' }));
    const dialog = screen.getByRole('dialog', { name: 'New server' });
    fireEvent.change(within(dialog).getByPlaceholderText('My Survival World'), { target: { value: 'Typo' } });
    fireEvent.change(within(dialog).getByLabelText(label), { target: { value } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create server' }));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(fake.callsOf('CreateServer')).toEqual([]);
  });
});

describe('dialogs', () => {
  it.each([
    ['Escape', (dialog) => fireEvent.keyDown(window, { key: 'Escape' })],
    ['a click on the backdrop', (dialog) => fireEvent.mouseDown(dialog.parentElement)],
    ['Cancel', (dialog) => fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }))],
  ])('%s closes the dialog without acting', async (_, close) => {
    const fake = renderPage({ DeleteServer: null });
    await screen.findByText('Viking');
    fireEvent.click(screen.getByRole('button', { name: 'Delete Viking' }));
    const dialog = screen.getByRole('dialog', { name: 'Delete server' });
    // A click inside the dialog is not one on the backdrop.
    fireEvent.mouseDown(within(dialog).getByText(/This can't be undone/));
    expect(screen.getByRole('dialog')).toBeTruthy();
    close(dialog);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf('DeleteServer')).toEqual([]);
  });

  it('deletes a server after the question and confirms with a toast', async () => {
    const fake = renderPage({ DeleteServer: null, CheckDeleteServer: { refusal: '', keepsFolder: '' } });
    await screen.findByText('Lonely');
    fireEvent.click(screen.getByRole('button', { name: 'Delete Lonely' }));
    const dialog = screen.getByRole('dialog', { name: 'Delete server' });
    fireEvent.click(within(dialog).getByLabelText("Also delete the server's files from disk"));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete server' }));
    expect(await screen.findByText('Deleted “Lonely”.')).toBeTruthy();
    expect(fake.callsOf('DeleteServer')).toEqual([[2, true]]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('keeps a refused delete open with its error', async () => {
    renderPage({ DeleteServer: () => Promise.reject(new Error('the server is busy')) });
    await screen.findByText('Lonely');
    fireEvent.click(screen.getByRole('button', { name: 'Delete Lonely' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete server' }));
    expect((await screen.findByRole('alert')).textContent).toBe('the server is busy');
    expect(screen.getByRole('dialog', { name: 'Delete server' })).toBeTruthy();
  });

  it('refuses the delete of a running server as the dialog opens, and lets go once it stops', async () => {
    const fake = renderPage({ DeleteServer: null, CheckDeleteServer: { refusal: '', keepsFolder: '' } });
    await screen.findByText('Viking');
    fireEvent.click(screen.getByRole('button', { name: 'Delete Viking' }));
    const dialog = screen.getByRole('dialog', { name: 'Delete server' });
    expect(within(dialog).getByText('stop the server before deleting it')).toBeTruthy();
    expect(within(dialog).getByLabelText("Also delete the server's files from disk").disabled).toBe(true);
    expect(within(dialog).getByRole('button', { name: 'Delete server' }).disabled).toBe(true);
    expect(fake.callsOf('CheckDeleteServer')).toEqual([]);

    act(() => fake.emit('server:status', { serverId: 1, status: 'stopped' }));
    expect(within(dialog).queryByText('stop the server before deleting it')).toBeNull();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete server' }));
    expect(await screen.findByText('Deleted “Viking”.')).toBeTruthy();
    expect(fake.callsOf('DeleteServer')).toEqual([[1, false]]);
  });

  it('cuts a long name with its full text in the tooltip', async () => {
    const long = 'W'.repeat(300);
    renderPage({ GetServers: [{ ...servers[1], name: long }] });
    const name = await screen.findByText(long);
    expect(name.title).toBe(long);
    expect(name.className).toMatch(/\bellipsis\b/);
  });
});

describe('rows of servers this window does not run', () => {
  it('leave the Stop of a server another window runs to that window, and the delete says so', async () => {
    const fake = renderPage({ ServerRunsElsewhere: (id) => id === 1, CheckDeleteServer: { refusal: '', keepsFolder: '' } });
    await screen.findByText('Viking');
    const stop = within(row('Viking')).getByRole('button', { name: 'Stop' });
    await waitFor(() => expect(stop.disabled).toBe(true));
    expect(stop.title).toBe('This server runs in another Mavol window: stop it there.');
    expect(fake.callsOf('ServerRunsElsewhere')).toEqual([[1]]);

    fireEvent.click(screen.getByRole('button', { name: 'Delete Viking' }));
    const dialog = screen.getByRole('dialog', { name: 'Delete server' });
    expect(within(dialog).getByText('this server runs in another Mavol window: stop it there first')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));

    // Stopped there, then started here: this window's own events carry no "elsewhere".
    act(() => fake.emit('server:status', { serverId: 1, status: 'stopped', elsewhere: false }));
    act(() => fake.emit('server:status', { serverId: 1, status: 'running' }));
    expect(within(row('Viking')).getByRole('button', { name: 'Stop' }).disabled).toBe(false);
    act(() => fake.emit('server:status', { serverId: 2, status: 'starting', elsewhere: true }));
    expect(within(row('Lonely')).getByRole('button', { name: 'Stop' }).disabled).toBe(true);
  });

  it('offer no start or stop where this window does no work, saying why', async () => {
    const why = 'another Mavol window uses this data folder, so this window does no work on it';
    renderPage({ DataFolderRefusal: why, ServerRunsElsewhere: false });
    await screen.findByText('Viking');
    const stop = within(row('Viking')).getByRole('button', { name: 'Stop' });
    const start = within(row('Lonely')).getByRole('button', { name: 'Start' });
    await waitFor(() => expect(start.disabled).toBe(true));
    expect(stop.disabled).toBe(true);
    expect(start.title).toBe('Another Mavol window uses this data folder, so this window does no work on it.');
  });

  it('say why a stopped server’s folder can’t be used, and no more once it is back', async () => {
    const gone = 'this server\'s folder "/mnt/disk/lonely" is not there now: mount the disk, or put the folder back, then try again';
    let there = false;
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      renderPage({
        ServerHasFiles: (id) => id !== 2 || there,
        ListFiles: () => {
          throw new Error(gone);
        },
      });
      const line = await within(await waitFor(() => row('Lonely'))).findByText(`T${gone.slice(1)}.`);
      expect(line.title).toBe(`T${gone.slice(1)}.`);
      there = true;
      await act(async () => {
        vi.advanceTimersByTime(3000);
      });
      await waitFor(() => expect(within(row('Lonely')).queryByText(`T${gone.slice(1)}.`)).toBeNull());
    } finally {
      vi.useRealTimers();
    }
  });
});
