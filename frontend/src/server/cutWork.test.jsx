import { describe, expect, it } from 'vitest';
import { act, render, screen, within } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import Servers from '../pages/Servers.jsx';
import ServerPage from './ServerPage.jsx';

const folder = '/mnt/games/vale';
const vale = { id: 5, name: 'Vale', gameName: 'Valheim', gameIcon: 'VH', port: 2456, status: 'stopped', playerCount: 0, maxPlayers: 10, gameId: 12, directory: folder };
const other = { ...vale, id: 6, name: 'Other', directory: '/srv/other' };
const settling = (done, total) => ({ serverId: 5, work: 'rollback', folder, state: 'settling', done, total, text: 'an earlier rollback of this server was cut short and is being put back' });
const waiting = {
  serverId: 5,
  work: 'rollback',
  folder,
  state: 'waiting',
  done: 0,
  total: 0,
  text: `an earlier rollback was cut short and its folder "${folder}" is not there now: mount the disk, or put the folder back, then try again`,
};

describe('cut work', () => {
  it('the list row says the put-back runs, how far for a long one, and is normal again once done', async () => {
    const fake = installBridge({ GetServers: [vale, other], GetGames: [], ListCutWork: [settling(0, 5000)] });
    render(
      <ToastProvider>
        <Servers onOpenServer={() => {}} />
      </ToastProvider>,
    );
    const row = (await screen.findByText('Vale')).closest('li');
    expect(await within(row).findByText('Its interrupted rollback is being put back (0 of 5,000)…')).toBeTruthy();
    expect(within(screen.getByText('Other').closest('li')).queryByRole('status')).toBeNull();
    act(() => fake.emit('server:cutwork', settling(2500, 5000)));
    expect(within(row).getByText('Its interrupted rollback is being put back (2,500 of 5,000)…')).toBeTruthy();
    act(() => fake.emit('server:cutwork', { ...settling(5000, 5000), state: 'done', text: '' }));
    expect(within(row).queryByRole('status')).toBeNull();
  });

  it('a short put-back says no count', async () => {
    const fake = installBridge({ GetServers: [vale], GetGames: [], ListCutWork: [] });
    render(
      <ToastProvider>
        <Servers onOpenServer={() => {}} />
      </ToastProvider>,
    );
    await screen.findByText('Vale');
    act(() => fake.emit('server:cutwork', settling(3, 12)));
    expect(screen.getByText('Its interrupted rollback is being put back…')).toBeTruthy();
  });

  // Not "No game files installed yet … Put its server files in this server's folder": the files
  // are there, on a disk that is away.
  it('the page of a server whose cut work waits for its folder names the folder and the way out', async () => {
    let hasFiles = false;
    const fake = installBridge({
      GetServer: vale,
      GetGame: { id: 12, name: 'Valheim', installWay: 'manual' },
      ServerHasFiles: () => hasFiles,
      ServerRunsElsewhere: false,
      GetModUpdates: { updates: 0 },
      GetServerConsole: [],
      ListCutWork: [waiting],
    });
    render(
      <ToastProvider>
        <ServerPage serverId={5} />
      </ToastProvider>,
    );
    expect(await screen.findByText('An interrupted rollback waits to be put back.')).toBeTruthy();
    expect(
      screen.getByText(
        `An earlier rollback was cut short and its folder "${folder}" is not there now: mount the disk, or put the folder back, then try again`,
      ),
    ).toBeTruthy();
    expect(screen.queryByText('No game files installed yet.')).toBeNull();

    // The disk is back: the put-back runs, then ends, and the files are found again.
    hasFiles = true;
    act(() => fake.emit('server:cutwork', settling(0, 10)));
    expect(screen.getByText('Interrupted work is being put back.')).toBeTruthy();
    await act(async () => fake.emit('server:cutwork', { ...settling(10, 10), state: 'done' }));
    expect(screen.queryByText('Interrupted work is being put back.')).toBeNull();
    expect(screen.queryByText('No game files installed yet.')).toBeNull();
  });

  it("an import that can't finish says why, and only an administrator is offered to end it", async () => {
    const stuck = {
      serverId: 5,
      work: 'import',
      folder: '',
      state: 'importing',
      done: 0,
      total: 0,
      text: 'it was begun by a sandboxed copy of Mavol on this computer, and this window can\'t tell whether that copy has ended',
      endable: true,
    };
    for (const role of ['operator', 'admin']) {
      const fake = installBridge({
        GetServer: vale,
        GetGame: { id: 12, name: 'Valheim', installWay: 'manual' },
        ServerHasFiles: true,
        ServerRunsElsewhere: false,
        GetModUpdates: { updates: 0 },
        GetServerConsole: [],
        ListCutWork: [stuck],
        EndServerImport: () => {
          fake.emit('server:cutwork', { ...stuck, state: 'done', text: '', endable: false });
          return null;
        },
      });
      const { unmount } = render(
        <ToastProvider>
          <ServerPage serverId={5} user={{ id: 1, username: 'a', role }} />
        </ToastProvider>,
      );
      expect(await screen.findByText("This server's import can't finish.")).toBeTruthy();
      expect(screen.getByText(/^It was begun by a sandboxed copy of Mavol on this computer/)).toBeTruthy();
      if (role === 'operator') {
        expect(screen.queryByRole('button', { name: 'End the import' })).toBeNull();
        expect(screen.getByText('Work on it waits until the import ends: an administrator can end it here.')).toBeTruthy();
      } else {
        await act(async () => screen.getByRole('button', { name: 'End the import' }).click());
        expect(fake.callsOf('EndServerImport')).toEqual([[5]]);
        expect(screen.queryByText("This server's import can't finish.")).toBeNull();
        expect(await screen.findByText('The import has ended.')).toBeTruthy();
      }
      unmount();
    }
  });

  it('the no-files banner follows the folder: gone once the server runs on files that came back', async () => {
    let hasFiles = false;
    const fake = installBridge({
      GetServer: vale,
      GetGame: { id: 12, name: 'Valheim', installWay: 'manual' },
      ServerHasFiles: () => hasFiles,
      ServerRunsElsewhere: false,
      GetModUpdates: { updates: 0 },
      GetServerConsole: [],
      ListCutWork: [],
      ListFiles: [],
    });
    render(
      <ToastProvider>
        <ServerPage serverId={5} />
      </ToastProvider>,
    );
    expect(await screen.findByText('No game files installed yet.')).toBeTruthy();
    hasFiles = true;
    await act(async () => fake.emit('server:status', { serverId: 5, status: 'starting' }));
    expect(screen.queryByText('No game files installed yet.')).toBeNull();
    await act(async () => fake.emit('server:status', { serverId: 5, status: 'stopped' }));
    expect(screen.queryByText('No game files installed yet.')).toBeNull();
  });
});
