import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import Servers from './Servers.jsx';

const games = [
  { id: 1, name: 'Valheim', defaultPort: 2456 },
  { id: 2, name: 'Terraria', defaultPort: 7777 },
];
const servers = [
  { id: 1, name: 'Viking', gameName: 'Valheim', gameIcon: 'VH', port: 2456, status: 'running', playerCount: -1, maxPlayers: 10 },
  { id: 2, name: 'Lonely', gameName: '', gameIcon: '', port: 7777, status: 'stopped', playerCount: 0, maxPlayers: 0 },
];

function renderPage(extra = {}) {
  const fake = installBridge({ GetServers: servers, GetGames: games, CreateServer: { id: 3 }, ...extra });
  render(
    <ToastProvider>
      <Servers onOpenServer={vi.fn()} />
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
});
