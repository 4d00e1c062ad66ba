import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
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
    cancel: () => screen.getByRole('dialog').querySelector('.btn-ghost'),
    done: 'Deleted “Alpha”.',
  },
  {
    name: 'the Settings tab',
    page: <SettingsTab server={SERVER} features={{}} onSaved={() => {}} onDeleted={() => {}} />,
    ask: async () => fireEvent.click(await screen.findByRole('button', { name: 'Delete server' })),
    box: 'also delete files',
    confirm: 'Confirm delete',
    cancel: () => screen.getByRole('button', { name: 'Cancel' }),
    done: 'Deleted “Alpha”.',
  },
];

afterEach(() => {
  delete Element.prototype.scrollIntoView;
});

describe.each(places)('deleting a server from $name', ({ name, page, ask, box, confirm, cancel, done }) => {
  async function open(check, deleteServer = null) {
    const fake = installBridge({
      GetServers: [SERVER],
      GetGames: [],
      GetGameSettings: [],
      CheckDeleteServer: check,
      DeleteServer: deleteServer,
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

  it('once confirmed, runs to its end: nothing cancels it or changes its box', async () => {
    let finish;
    await open({ refusal: '', keepsFolder: '' }, () => new Promise((r) => (finish = r)));
    fireEvent.click(screen.getByLabelText(box));
    fireEvent.click(button());
    await waitFor(() => expect(screen.getByRole('button', { name: 'Deleting…' }).disabled).toBe(true));
    expect(cancel().disabled).toBe(true);
    expect(screen.getByLabelText(box).disabled).toBe(true);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.getByRole('button', { name: 'Deleting…' })).toBeTruthy();
    await act(async () => finish(null));
    expect(await screen.findByText(done)).toBeTruthy();
    if (name === 'the Servers page') await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('asks nothing and says the usual without the files', async () => {
    const fake = await open({ refusal: '', keepsFolder: '/home/me/alpha' });
    fireEvent.click(button());
    expect(await screen.findByText(done)).toBeTruthy();
    expect(fake.callsOf('CheckDeleteServer')).toEqual([]);
    expect(fake.callsOf('DeleteServer')).toEqual([[4, false]]);
  });
});

describe('a server under delete', () => {
  it("holds its row on the Servers page, wherever the delete was pressed, and the list follows its end", async () => {
    let finish;
    let listed = [SERVER, { ...SERVER, id: 5, name: 'Beta' }];
    const fake = installBridge({
      GetServers: () => listed,
      GetGames: [],
      GetGameSettings: [],
      DeleteServer: () => new Promise((r) => (finish = r)),
    });
    render(
      <ToastProvider>
        <SettingsTab server={SERVER} features={{}} onSaved={() => {}} onDeleted={() => {}} />
        <Servers onOpenServer={() => {}} />
      </ToastProvider>,
    );
    const row = (label) => screen.getByRole('button', { name: label });
    await screen.findByRole('button', { name: 'Open Alpha' });
    fireEvent.click(screen.getByRole('button', { name: 'Delete server' }));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm delete' }));
    await waitFor(() => expect(row('Open Alpha').disabled).toBe(true));
    expect(within(row('Open Alpha').closest('li')).getByRole('button', { name: 'Start' }).disabled).toBe(true);
    expect(row('Delete Alpha').disabled).toBe(true);
    expect(row('Delete Alpha').textContent).toBe('Deleting…');
    // Another server's row is its own.
    expect(row('Open Beta').disabled).toBe(false);
    expect(row('Delete Beta').textContent).toBe('Delete');
    const reads = fake.callsOf('GetServers').length;

    // A delete that fails lets the row go.
    await act(async () => finish(Promise.reject(new Error('disk gone'))));
    await waitFor(() => expect(row('Open Alpha').disabled).toBe(false));
    expect(row('Delete Alpha').textContent).toBe('Delete');

    // One that succeeds takes the row off the list at once, and the list is read again.
    fireEvent.click(screen.getByRole('button', { name: 'Confirm delete' }));
    await waitFor(() => expect(row('Open Alpha').disabled).toBe(true));
    listed = listed.slice(1);
    await act(async () => finish(null));
    expect(screen.queryByRole('button', { name: 'Open Alpha' })).toBeNull();
    await waitFor(() => expect(fake.callsOf('GetServers').length).toBe(reads + 2));
    expect(row('Open Beta').disabled).toBe(false);
  });

  // The store lets go of the server's row before its files are removed: a list opened meanwhile
  // (the Servers page, left to during a delete from the Settings tab) no longer names it.
  it('holds its row in a list read while the delete runs, until the delete ends', async () => {
    let finish;
    const fake = installBridge({
      GetServers: [{ ...SERVER, id: 5, name: 'Beta' }, { ...SERVER, id: 2, name: 'Before' }].sort((a, b) => a.id - b.id),
      GetGames: [],
      GetGameSettings: [],
      DeleteServer: () => new Promise((r) => (finish = r)),
    });
    function Both() {
      const [list, setList] = useState(false);
      return (
        <>
          <SettingsTab server={SERVER} features={{}} onSaved={() => {}} onDeleted={() => {}} />
          <button type="button" onClick={() => setList(true)}>
            to the list
          </button>
          {list && <Servers onOpenServer={() => {}} />}
        </>
      );
    }
    render(
      <ToastProvider>
        <Both />
      </ToastProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Delete server' }));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm delete' }));
    await waitFor(() => expect(fake.callsOf('DeleteServer')).toEqual([[4, false]]));
    fireEvent.click(screen.getByRole('button', { name: 'to the list' }));
    const held = await screen.findByRole('button', { name: 'Delete Alpha' });
    expect(held.textContent).toBe('Deleting…');
    expect(held.disabled).toBe(true);
    expect([...document.querySelectorAll('.server-name')].map((n) => n.textContent)).toEqual(['Before', 'Alpha', 'Beta']);
    await act(async () => finish(null));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Delete Alpha' })).toBeNull());
  });

  it('brings the question, its refusal and the delete under way into view on the Settings tab', async () => {
    const seen = [];
    Element.prototype.scrollIntoView = vi.fn(function into() {
      seen.push(this.textContent);
    });
    let finish;
    installBridge({
      GetGameSettings: [],
      CheckDeleteServer: () => new Promise((r) => (finish = r)),
      DeleteServer: null,
    });
    render(
      <ToastProvider>
        <SettingsTab server={SERVER} features={{}} onSaved={() => {}} onDeleted={() => {}} />
      </ToastProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Delete server' }));
    expect(seen).toHaveLength(1);
    fireEvent.click(screen.getByLabelText('also delete files'));
    await act(async () => finish({ refusal: REFUSAL, keepsFolder: '' }));
    expect(seen.at(-1)).toContain(REFUSAL);
    fireEvent.click(screen.getByLabelText('also delete files'));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm delete' }));
    await waitFor(() => expect(seen.at(-1)).toContain('Deleting…'));
    expect(Element.prototype.scrollIntoView.mock.calls.every(([o]) => o.block === 'nearest')).toBe(true);
  });
});
