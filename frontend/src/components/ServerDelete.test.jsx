import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { installBridge } from '../test/fakeBridge.js';
import Servers from '../pages/Servers.jsx';
import SettingsTab from '../server/SettingsTab.jsx';
import { ToastProvider } from './Toast.jsx';

const SERVER = { id: 4, name: 'Alpha', gameId: 1, gameName: 'Valheim', port: 2456, maxPlayers: 10, launchArgs: '', status: 'stopped', playerCount: 0 };
const REFUSAL =
  'This server\'s folder holds the folder of your Mavol server "B": delete that server first, or delete this one without its files.';

// The two places that delete a server: how each opens its question, its box, its button, and the
// toast of a delete whose files go.
const places = [
  {
    name: 'the Servers page',
    page: <Servers onOpenServer={() => {}} />,
    ask: async () => fireEvent.click(await screen.findByRole('button', { name: 'Delete Alpha' })),
    box: "Also delete the server's files from disk",
    confirm: 'Delete server',
    done: 'Deleted “Alpha”.',
  },
  {
    name: 'the Settings tab',
    page: <SettingsTab server={SERVER} features={{}} onSaved={() => {}} onDeleted={() => {}} />,
    ask: async () => fireEvent.click(await screen.findByRole('button', { name: 'Delete server' })),
    box: 'also delete files',
    confirm: 'Confirm delete',
    done: 'Deleted “Alpha”.',
  },
];

describe.each(places)('deleting a server from $name', ({ page, ask, box, confirm, done }) => {
  async function open(check) {
    const fake = installBridge({
      GetServers: [SERVER],
      GetGames: [],
      GetGameSettings: [],
      CheckDeleteServer: check,
      DeleteServer: null,
    });
    render(<ToastProvider>{page}</ToastProvider>);
    await ask();
    return fake;
  }
  const button = () => screen.getByRole('button', { name: confirm });

  it('shows the refusal of a delete with files and holds the button while the box is ticked and it refuses', async () => {
    const fake = await open({ refusal: REFUSAL, keepsFolder: '' });
    expect(button().disabled).toBe(false);
    fireEvent.click(screen.getByLabelText(box));
    expect(await screen.findByText(REFUSAL)).toBeTruthy();
    expect(button().disabled).toBe(true);
    expect(fake.callsOf('CheckDeleteServer')).toEqual([[4]]);
    fireEvent.click(screen.getByLabelText(box));
    expect(screen.queryByText(REFUSAL)).toBeNull();
    expect(button().disabled).toBe(false);
  });

  it('names the folder that stays, in the question and in the toast', async () => {
    const fake = await open({ refusal: '', keepsFolder: '/home/me/alpha' });
    fireEvent.click(screen.getByLabelText(box));
    expect(await screen.findByText(/^Its files stay in \/home\/me\/alpha/)).toBeTruthy();
    fireEvent.click(button());
    expect(await screen.findByText('Deleted “Alpha”. Its files stay in /home/me/alpha.')).toBeTruthy();
    expect(fake.callsOf('DeleteServer')).toEqual([[4, true]]);
  });

  it.each([
    ['refuses', { refusal: REFUSAL, keepsFolder: '' }, 'alert', REFUSAL, []],
    ['keeps the files', { refusal: '', keepsFolder: '/home/me/alpha' }, 'status', 'Deleted “Alpha”. Its files stay in /home/me/alpha.', [[4, true]]],
  ])('confirmed before the answer is in, waits for it (it %s)', async (_, check, role, toast, deletes) => {
    const fake = await open(check);
    fireEvent.click(screen.getByLabelText(box));
    fireEvent.click(button());
    expect((await screen.findByRole(role)).textContent).toBe(toast);
    expect(fake.callsOf('DeleteServer')).toEqual(deletes);
  });

  it('asks nothing and says the usual without the files', async () => {
    const fake = await open({ refusal: '', keepsFolder: '/home/me/alpha' });
    fireEvent.click(button());
    expect(await screen.findByText(done)).toBeTruthy();
    expect(fake.callsOf('CheckDeleteServer')).toEqual([]);
    expect(fake.callsOf('DeleteServer')).toEqual([[4, false]]);
  });
});
