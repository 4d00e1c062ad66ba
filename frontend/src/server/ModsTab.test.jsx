import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import ModsTab from './ModsTab.jsx';
import ServerPage from './ServerPage.jsx';

const workshop = (over) => ({ key: 'ws:1', name: 'Map pack', source: 'workshop', id: '1', installed: '', state: 'current', ...over });

function renderTab(handlers) {
  const fake = installBridge({ GetMods: null, ...handlers });
  render(
    <ToastProvider>
      <ModsTab server={{ id: 5 }} />
    </ToastProvider>,
  );
  return fake;
}

describe('mod update card', () => {
  it('shows each mod with its versions, status and note, and links only to the registries', async () => {
    let report = {
      serverId: 5,
      support: { supported: true, sources: ['workshop', 'modrinth'] },
      updates: 1,
      checkedAt: 1714564800,
      error: 'Steam: rate limited, retry after 1m0s',
      notes: ['A note from detection.'],
      mods: [
        workshop({ key: 'ws:9', name: 'Hydro', state: 'update', installedAt: 1714000000, latestAt: 1714564800, note: 'from a.ini',
          url: 'https://steamcommunity.com/sharedfiles/filedetails/?id=9' }),
        { key: 'mr:a', name: 'Sodium', source: 'modrinth', id: 'p1', file: 'mods/a.jar', installed: '1.0', latest: '1.1', state: 'current',
          url: 'javascript:alert(1)' },
        workshop({ key: 'ws:2', name: 'Lost', state: 'notfound', note: 'Gone.' }),
      ],
    };
    const fake = renderTab({ GetModUpdates: () => report });
    expect(await screen.findByText('1 update available')).toBeTruthy();
    expect(screen.getByText(/Checked about every 6 hours using Steam Workshop, Modrinth\./)).toBeTruthy();
    expect(screen.getByText('Last check had a problem: Steam: rate limited, retry after 1m0s')).toBeTruthy();
    expect(screen.getByText('A note from detection.')).toBeTruthy();

    const rows = screen.getAllByRole('row').slice(1);
    const hydro = within(rows[0]);
    expect(hydro.getByRole('link', { name: 'Hydro' }).getAttribute('href')).toBe(
      'https://steamcommunity.com/sharedfiles/filedetails/?id=9',
    );
    expect(hydro.getByText(/^version from /)).toBeTruthy();
    expect(hydro.getByText(/^updated /)).toBeTruthy();
    expect(hydro.getByText('Update available').className).toContain('warn-text');
    expect(hydro.getByText('from a.ini')).toBeTruthy();
    const sodium = within(rows[1]);
    expect(sodium.queryByRole('link')).toBeNull();
    expect(sodium.getByText('Sodium')).toBeTruthy();
    expect(sodium.getByText('Modrinth · mods/a.jar')).toBeTruthy();
    expect(sodium.getByText('1.1')).toBeTruthy();
    expect(sodium.getByText('Up to date')).toBeTruthy();
    const lost = within(rows[2]);
    expect(lost.getByText('unknown')).toBeTruthy();
    expect(lost.getByText('—')).toBeTruthy();
    expect(lost.getByText("Can't check")).toBeTruthy();

    report = { ...report, updates: 0, mods: [], error: undefined, notes: undefined };
    act(() => fake.emit('mods:checked', { serverId: 6, updates: 0 }));
    act(() => fake.emit('mods:checked', { serverId: 5, updates: 0 }));
    expect(await screen.findByText('No mods found on this server.')).toBeTruthy();
    expect(fake.callsOf('GetModUpdates')).toHaveLength(2);
  });

  it('says why a game is not supported and offers no check', async () => {
    renderTab({
      GetModUpdates: { serverId: 5, support: { supported: false, reason: 'Enshrouded has no official mod support.' }, mods: [], updates: 0, checkedAt: 0 },
    });
    expect(await screen.findByText('Not supported for this game: Enshrouded has no official mod support.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Check now' }).disabled).toBe(true);
  });

  it('checks by hand and shows the report the check returns', async () => {
    let finish;
    const fake = renderTab({
      GetModUpdates: { serverId: 5, support: { supported: true, sources: null }, mods: null, updates: 0, checkedAt: 0 },
      CheckModUpdates: () => new Promise((resolve) => (finish = resolve)),
    });
    expect(await screen.findByText('Not checked yet')).toBeTruthy();
    expect(screen.getByText('Press Check now to look for mods.')).toBeTruthy();
    expect(screen.getByText(/using Steam Workshop\./)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Check now' }));
    expect(screen.getByRole('button', { name: 'Checking…' }).disabled).toBe(true);
    await act(async () => finish({ serverId: 5, support: { supported: true, sources: ['workshop'] }, mods: [], updates: 0, checkedAt: 1714564800 }));
    expect(await screen.findByText('No mods found on this server.')).toBeTruthy();
    expect(screen.queryByText('Not checked yet')).toBeNull();
    expect(fake.callsOf('CheckModUpdates')).toEqual([[5]]);
  });
});

describe('workshop manager', () => {
  it('installs a trimmed id, lists the mods and removes one', async () => {
    let mods = null;
    const fake = renderTab({
      GetModUpdates: { serverId: 5, support: { supported: true }, mods: null, updates: 0, checkedAt: 0 },
      GetMods: () => mods,
      InstallWorkshopMod: (id, item) => {
        mods = [{ id: 1, serverId: id, name: `Workshop item ${item}`, installedAt: new Date().toISOString() }];
        return mods[0];
      },
      RemoveMod: () => {
        mods = null;
      },
    });
    expect(await screen.findByText('No mods installed.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Steam Workshop item ID'), { target: { value: ' 123 ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    expect(await screen.findByText('Workshop item 123')).toBeTruthy();
    expect(screen.getByText('Workshop item installed.')).toBeTruthy();
    expect(fake.callsOf('InstallWorkshopMod')).toEqual([[5, '123']]);
    expect(screen.getByLabelText('Steam Workshop item ID').value).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'Remove Workshop item 123' }));
    expect(await screen.findByText('No mods installed.')).toBeTruthy();
    expect(fake.callsOf('RemoveMod')).toEqual([[1]]);
  });

  // Workshop items are fetched for the game's Steam app: without one an install can only fail.
  it.each([
    ['no Steam app and no mods', '', null, false, false],
    ['no Steam app but mods left', ' ', [{ id: 1, name: 'Old map', installedAt: '' }], false, true],
    ['a Steam app', '322330', null, true, true],
  ])('a game with %s', async (_, steamAppId, mods, install, card) => {
    const unsupported = { serverId: 5, support: { supported: false, reason: 'no mod sources' }, mods: null, updates: 0, checkedAt: 0 };
    const fake = installBridge({ GetModUpdates: unsupported, GetMods: mods, GetGame: { id: 8, name: 'Hand', steamAppId } });
    render(
      <ToastProvider>
        <ModsTab server={{ id: 5, gameId: 8 }} />
      </ToastProvider>,
    );
    await waitFor(() => expect(fake.callsOf('GetGame')).toEqual([[8]]));
    await screen.findByText('Not supported for this game: no mod sources');
    await waitFor(() => expect(Boolean(screen.queryByLabelText('Steam Workshop item ID'))).toBe(install));
    expect(Boolean(screen.queryByText(/^No mods installed\.$|^Old map$/))).toBe(card);
    if (mods) expect(screen.getByRole('button', { name: 'Remove Old map' })).toBeTruthy();
  });
});

describe('server page mods badge', () => {
  it('counts the updates on the tab and follows each check of this server', async () => {
    let updates = 3;
    const fake = installBridge({
      GetServer: { id: 5, name: 'Vale', gameName: 'Valheim', port: 2456, status: 'stopped', playerCount: 0 },
      ServerHasFiles: true,
      GetServerConsole: [],
      GetModUpdates: () => ({ serverId: 5, support: { supported: true }, mods: [], updates, checkedAt: 1 }),
    });
    render(
      <ToastProvider>
        <ServerPage serverId={5} />
      </ToastProvider>,
    );
    const tab = await screen.findByRole('tab', { name: /Mods/ });
    await waitFor(() => expect(within(tab).getByLabelText('3 mod updates')).toBeTruthy());
    updates = 0;
    act(() => fake.emit('mods:checked', { serverId: 5, updates: 0 }));
    await waitFor(() => expect(within(tab).queryByLabelText(/mod updates/)).toBeNull());
    const names = screen.getAllByRole('tab').map((t) => t.textContent);
    expect(names.indexOf('Mods')).toBe(names.indexOf('Snapshots') + 1);
  });
});
