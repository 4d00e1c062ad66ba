import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import Servers from './Servers.jsx';

const games = [
  { id: 1, name: 'Minecraft: Java Edition', defaultPort: 25565 },
  { id: 2, name: 'Valheim', defaultPort: 2456 },
];

const javaScan = {
  path: '/srv/mc',
  candidates: [{ gameId: 1, name: 'Minecraft: Java Edition', slug: 'minecraft-java', score: 12, why: ['server.properties and a server .jar'] }],
  gameId: 1,
  found: { name: 'Blocky', port: 25570, maxPlayers: 0, rconEnabled: true, rconPort: 25580, hasRconPassword: true, configFiles: ['server.properties', 'eula.txt'], warnings: null },
  name: 'Blocky',
  port: 25570,
  maxPlayers: 0,
  sizeBytes: 3 * 1024 * 1024,
  warnings: ['Port 25570 is also used by your Mavol server "Old", so the two can\'t run at the same time. Change the port after importing.'],
  errors: null,
};

const managed = [
  { id: 1, name: 'Old', gameName: 'Minecraft: Java Edition', port: 25570, status: 'stopped', playerCount: 0, maxPlayers: 10 },
  { id: 2, name: 'Other', gameName: 'Valheim', port: 2456, status: 'stopped', playerCount: 0, maxPlayers: 10 },
];

function open(handlers) {
  const onOpenServer = vi.fn();
  const fake = installBridge({ GetServers: managed, GetGames: games, ...handlers });
  render(
    <ToastProvider>
      <Servers onOpenServer={onOpenServer} />
    </ToastProvider>,
  );
  fireEvent.click(screen.getByRole('button', { name: 'Import existing' }));
  return { fake, onOpenServer, dialog: screen.getByRole('dialog', { name: 'Import an existing server' }) };
}

describe('import dialog', () => {
  it('scans on Enter, shows what it found and imports with the form', async () => {
    const { fake, onOpenServer, dialog } = open({ ScanImportFolder: javaScan, ImportServer: { id: 7, name: 'Blocks' } });
    const importButton = within(dialog).getByRole('button', { name: 'Import server' });
    expect(importButton.disabled).toBe(true);
    const folder = within(dialog).getByPlaceholderText('/home/me/servers/my-world');
    fireEvent.change(folder, { target: { value: '  /srv/mc  ' } });
    fireEvent.keyDown(folder, { key: 'Enter' });
    expect(await within(dialog).findByText('Detected from: server.properties and a server .jar')).toBeTruthy();
    expect(fake.callsOf('ScanImportFolder')).toEqual([['/srv/mc', 0]]);
    expect(within(dialog).getByText('Minecraft: Java Edition (detected)')).toBeTruthy();
    expect(
      within(dialog).getByText(
        'Read from server.properties, eula.txt. RCON password found — it will be stored encrypted when you import (port 25580)',
      ),
    ).toBeTruthy();
    expect(within(dialog).getByLabelText('Max players').value).toBe('20');
    expect(within(within(dialog).getByLabelText('Port warnings')).getByText(/^Port 25570 is also used by your Mavol server "Old"/)).toBeTruthy();

    // What the copy takes is said at the foot of the form, which the choice brings into view.
    const scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled;
    try {
      fireEvent.click(within(dialog).getByLabelText("Copy into Mavol's servers folder"));
      const hint = within(dialog).getByText('3.0 MB to copy. This can take a while.');
      expect(scrolled.mock.contexts).toEqual([hint]);
    } finally {
      delete Element.prototype.scrollIntoView;
    }
    fireEvent.change(within(dialog).getByLabelText('Server name'), { target: { value: ' Blocks ' } });
    expect(importButton.disabled).toBe(false);
    fireEvent.click(importButton);
    expect(await screen.findByText('Imported “Blocks”.')).toBeTruthy();
    expect(fake.callsOf('ImportServer')).toEqual([[{ path: '/srv/mc', gameId: 1, name: 'Blocks', port: 25570, maxPlayers: 20, mode: 'copy' }]]);
    expect(onOpenServer).toHaveBeenCalledWith(7);
  });

  it('shows scan errors as banners, keeps importing off, and rescans with a chosen game', async () => {
    const none = { ...javaScan, candidates: null, gameId: 0, found: {}, errors: ["Mavol couldn't recognise a supported game server in this folder."], warnings: null };
    let n = 0;
    const { fake, dialog } = open({
      PickServerFolder: '/srv/unknown',
      ScanImportFolder: (path, gameId) => (n++ === 0 ? none : { ...javaScan, candidates: null, gameId, found: { configFiles: null }, errors: null }),
    });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Browse…' }));
    expect(await within(dialog).findByText("Mavol couldn't recognise a supported game server in this folder.")).toBeTruthy();
    expect(within(dialog).getByRole('button', { name: 'Import server' }).disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText('Game'), { target: { value: '2' } });
    await waitFor(() => expect(fake.callsOf('ScanImportFolder')).toEqual([['/srv/unknown', 0], ['/srv/mc', 2]]));
    expect(await within(dialog).findByText('No config file found.')).toBeTruthy();
    expect(within(dialog).getByRole('button', { name: 'Import server' }).disabled).toBe(false);
  });

  it('does nothing when the chooser is cancelled and shows a failed import as a toast', async () => {
    const { fake, dialog } = open({
      PickServerFolder: '',
      ScanImportFolder: javaScan,
      ImportServer: () => {
        throw new Error('the destination /data/servers/3-blocky already exists');
      },
    });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Browse…' }));
    await waitFor(() => expect(fake.callsOf('PickServerFolder')).toHaveLength(1));
    expect(fake.callsOf('ScanImportFolder')).toEqual([]);
    fireEvent.change(within(dialog).getByPlaceholderText('/home/me/servers/my-world'), { target: { value: '/srv/mc' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Scan' }));
    await within(dialog).findByText(/^Detected from/);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Import server' }));
    expect((await screen.findByRole('alert')).textContent).toBe('the destination /data/servers/3-blocky already exists');
    expect(within(dialog).getByRole('button', { name: 'Import server' }).disabled).toBe(false);
  });

  it('checks the port warnings again as the Port field changes, and says to change it there', async () => {
    const defaultPort = "Mavol couldn't find the port in this server's config, so it will use Minecraft: Java Edition's default port 25570.";
    const { dialog } = open({ ScanImportFolder: { ...javaScan, warnings: [defaultPort, ...javaScan.warnings] } });
    await screen.findByText('Old');
    fireEvent.change(within(dialog).getByPlaceholderText('/home/me/servers/my-world'), { target: { value: '/srv/mc' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Scan' }));
    const clash = (port, name) =>
      `Port ${port} is also used by your Mavol server "${name}", so the two can't run at the same time. Change the port above.`;
    // Under the Port field, so that lines coming and going never move it.
    const warnings = async () => {
      const list = await within(dialog).findByLabelText('Port warnings');
      expect(within(dialog).getByLabelText('Port').compareDocumentPosition(list) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
      return [...list.querySelectorAll('li')].map((li) => li.textContent);
    };
    expect(await warnings()).toEqual([defaultPort, clash(25570, 'Old')]);
    const port = within(dialog).getByLabelText('Port');
    fireEvent.change(port, { target: { value: '2456' } });
    expect(await warnings()).toEqual([clash(2456, 'Other')]);
    fireEvent.change(port, { target: { value: '25571' } });
    expect(within(dialog).queryByLabelText('Port warnings')).toBeNull();
    fireEvent.change(port, { target: { value: '25570' } });
    expect(await warnings()).toEqual([defaultPort, clash(25570, 'Old')]);
  });

  describe('the result is always that of the folder in the field', () => {
    const folderField = (dialog) => within(dialog).getByPlaceholderText('/home/me/servers/my-world');
    const importButton = (dialog) => within(dialog).getByRole('button', { name: 'Import server' });
    async function scanned(dialog, folder) {
      fireEvent.change(folderField(dialog), { target: { value: folder } });
      fireEvent.click(within(dialog).getByRole('button', { name: 'Scan' }));
      await within(dialog).findByText(/^Detected from/);
    }
    const shown = (dialog) => within(dialog).queryByText(/^Detected from/) !== null || within(dialog).queryByLabelText('Game') !== null;

    it('a failed scan clears the earlier one and keeps importing off', async () => {
      const { fake, dialog } = open({
        ScanImportFolder: (path) => {
          if (path === '/srv/gone') throw new Error('the folder /srv/gone does not exist');
          return javaScan;
        },
        ImportServer: { id: 7, name: 'Blocky' },
      });
      await scanned(dialog, '/srv/mc');
      expect(importButton(dialog).disabled).toBe(false);
      fireEvent.change(folderField(dialog), { target: { value: '/srv/gone' } });
      fireEvent.keyDown(folderField(dialog), { key: 'Enter' });
      expect((await screen.findByRole('alert')).textContent).toBe('the folder /srv/gone does not exist');
      expect(shown(dialog)).toBe(false);
      expect(importButton(dialog).disabled).toBe(true);
      fireEvent.submit(importButton(dialog).closest('form'));
      expect(fake.callsOf('ImportServer')).toEqual([]);
    });

    it('a rescan with another game that fails clears the result too', async () => {
      const { dialog } = open({
        ScanImportFolder: (path, gameId) => {
          if (gameId === 2) throw new Error('scan failed: permission denied');
          return javaScan;
        },
      });
      await scanned(dialog, '/srv/mc');
      fireEvent.change(within(dialog).getByLabelText('Game'), { target: { value: '2' } });
      expect((await screen.findByRole('alert')).textContent).toBe('scan failed: permission denied');
      expect(shown(dialog)).toBe(false);
      expect(importButton(dialog).disabled).toBe(true);
    });

    it('a change of the folder clears the result; the import takes the folder scanned after it', async () => {
      const { fake, dialog } = open({
        ScanImportFolder: (path) => ({ ...javaScan, path }),
        ImportServer: { id: 8, name: 'Blocky' },
      });
      await scanned(dialog, '/srv/mc');
      fireEvent.change(folderField(dialog), { target: { value: '/srv/mc2' } });
      expect(shown(dialog)).toBe(false);
      expect(importButton(dialog).disabled).toBe(true);
      fireEvent.click(within(dialog).getByRole('button', { name: 'Scan' }));
      await within(dialog).findByText(/^Detected from/);
      fireEvent.click(importButton(dialog));
      await waitFor(() => expect(fake.callsOf('ImportServer')).toHaveLength(1));
      expect(fake.callsOf('ImportServer')[0][0].path).toBe('/srv/mc2');
    });

    it('drops the answer of a scan whose folder was changed while it ran', async () => {
      const answers = [];
      const { dialog } = open({ ScanImportFolder: () => new Promise((resolve) => answers.push(resolve)) });
      fireEvent.change(folderField(dialog), { target: { value: '/srv/mc' } });
      fireEvent.click(within(dialog).getByRole('button', { name: 'Scan' }));
      expect(within(dialog).getByRole('button', { name: 'Scan' }).disabled).toBe(true);
      fireEvent.change(folderField(dialog), { target: { value: '/srv/other' } });
      // The new folder can be scanned at once.
      expect(within(dialog).getByRole('button', { name: 'Scan' }).disabled).toBe(false);
      await act(async () => answers[0](javaScan));
      expect(shown(dialog)).toBe(false);
      expect(folderField(dialog).value).toBe('/srv/other');
      expect(importButton(dialog).disabled).toBe(true);
    });
  });
});
