import { describe, expect, it, vi } from 'vitest';
import { FOLDER_LOOK_MS } from '../components/refusal.js';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import ServerPage from './ServerPage.jsx';

const server = (status) => ({ id: 5, name: 'Vale', gameName: 'Valheim', port: 2456, status, playerCount: 0, maxPlayers: 10 });

function renderPage({ status = 'stopped', files = [false], installOnOpen = false, game, more = {}, elsewhere } = {}) {
  const answers = [...files];
  const fake = installBridge({
    ...more,
    ...(game && { GetGame: game }),
    ...(elsewhere !== undefined && { ServerRunsElsewhere: elsewhere }),
    GetServer: { ...server(status), gameId: 12, directory: '/srv/mavol/servers/5-vale' },
    ServerHasFiles: () => (answers.length > 1 ? answers.shift() : answers[0]),
    GetServerConsole: [],
    InstallServerFiles: null,
    ListFiles: [],
    ...more,
    ...(more.GetServer && { GetServer: more.GetServer }),
  });
  render(
    <ToastProvider>
      <ServerPage serverId={5} installOnOpen={installOnOpen} />
    </ToastProvider>,
  );
  return fake;
}

describe('server page install', () => {
  it('offers the install while there are no files, and Verify files after it', async () => {
    const fake = renderPage({ files: [false, true] });
    expect(await screen.findByText('No game files installed yet.')).toBeTruthy();
    expect(screen.getByText('Install them automatically, or add files manually in the Files tab.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Install files' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Install game files' }));
    expect(screen.getByRole('dialog', { name: 'Install game files' })).toBeTruthy();
    await waitFor(() => expect(fake.callsOf('InstallServerFiles')).toEqual([[5]]));
    act(() => fake.emit('install:done', { serverId: 5, ok: true, error: '' }));
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(await screen.findByRole('button', { name: 'Verify files' })).toBeTruthy();
    expect(screen.queryByText('No game files installed yet.')).toBeNull();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf('GetServer')).toHaveLength(2);
  });

  it('hides the file buttons while the server runs', async () => {
    renderPage({ status: 'running', files: [true] });
    await screen.findByText('Vale');
    expect(screen.queryByRole('button', { name: 'Verify files' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Install files' })).toBeNull();
  });

  // A game added in the Library has no installer: every install button could only fail.
  it.each([
    ['manual', [false], false],
    ['manual', [true], false],
    ['steamcmd', [false], true],
    ['direct', [true], true],
  ])('a game installed %s with files %s offers installs: %s', async (installWay, files, offered) => {
    const fake = renderPage({ files, game: { id: 12, name: 'Hand Made', installWay } });
    await screen.findByText('Vale');
    await waitFor(() => expect(fake.callsOf('GetGame')).toEqual([[12]]));
    const buttons = ['Install game files', 'Install files', 'Verify files'];
    await waitFor(() => {
      const shown = buttons.filter((name) => screen.queryByRole('button', { name }));
      if (!offered) expect(shown).toEqual([]);
      else expect(shown).toEqual(files[0] ? ['Verify files'] : ['Install game files', 'Install files']);
    });
    const manualBanner = screen.queryByText(/^Mavol can't install Valheim itself\. Put its server files in this server's folder:/);
    expect(Boolean(manualBanner)).toBe(!offered && !files[0]);
    if (manualBanner) expect(manualBanner.querySelector('code').textContent).toBe('/srv/mavol/servers/5-vale');
  });

  // Start is at the header's end but for the install button: were the header shown before the
  // game is known, Start would jump aside when the button goes and take no click meant for it.
  it('shows the header only once the game is known', async () => {
    let answer;
    const fake = renderPage({
      files: [true],
      game: () =>
        new Promise((resolve) => {
          answer = resolve;
        }),
    });
    await waitFor(() => expect(fake.callsOf('GetGame')).toEqual([[12]]));
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Start' })).toBeNull();
    await act(async () => answer({ id: 12, name: 'Hand Made', installWay: 'manual' }));
    expect(screen.getByRole('button', { name: 'Start' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Verify files' })).toBeNull();
  });

  it('starts the install at once after a create with download', async () => {
    const fake = renderPage({ installOnOpen: true });
    expect(await screen.findByRole('dialog', { name: 'Install game files' })).toBeTruthy();
    await waitFor(() => expect(fake.callsOf('InstallServerFiles')).toEqual([[5]]));
  });
});

describe('server page during a restore', () => {
  it('holds Start and Restart while the open tab shows a rollback running, and lets go when it ends or is left', async () => {
    let finish;
    renderPage({
      files: [true],
      more: {
        GetSnapshots: [{ id: 4, serverId: 5, label: 'before', path: '/x', sizeBytes: 0, createdAt: new Date().toISOString() }],
        GetRestoring: null,
        RestoreSnapshot: () =>
          new Promise((resolve) => {
            finish = resolve;
          }),
      },
    });
    const start = () => screen.getByRole('button', { name: 'Start' });
    const restart = () => screen.getByRole('button', { name: 'Restart' });
    fireEvent.click(await screen.findByRole('tab', { name: 'Snapshots' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Rollback' }));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    await waitFor(() => expect(start().disabled).toBe(true));
    expect(restart().disabled).toBe(true);
    await act(async () => finish(null));
    await waitFor(() => expect(start().disabled).toBe(false));
    expect(restart().disabled).toBe(false);

    // A tab left while held lets the page go.
    fireEvent.click(screen.getByRole('button', { name: 'Rollback' }));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    await waitFor(() => expect(start().disabled).toBe(true));
    fireEvent.click(screen.getByRole('tab', { name: 'Console' }));
    await waitFor(() => expect(start().disabled).toBe(false));
  });
});

describe('server page of a server another window runs', () => {
  const note = 'This server runs in another Mavol window.';
  const consoleNote = 'This server runs in another Mavol window: its console is there.';

  it('says where it runs, and follows its stop and a start here', async () => {
    const fake = renderPage({ status: 'running', files: [true], elsewhere: true });
    expect(await screen.findByText(note)).toBeTruthy();
    expect(screen.getByText(consoleNote)).toBeTruthy();
    expect(screen.queryByText('Waiting for output…')).toBeNull();
    expect(fake.callsOf('ServerRunsElsewhere')).toEqual([[5]]);

    act(() => fake.emit('server:status', { serverId: 5, status: 'stopped', elsewhere: false }));
    await waitFor(() => expect(screen.queryByText(note)).toBeNull());
    expect(screen.getByText('Server is not running.')).toBeTruthy();
    act(() => fake.emit('server:status', { serverId: 5, status: 'starting', elsewhere: true }));
    expect(await screen.findByText(note)).toBeTruthy();
    // A start in this window: its own events carry no "elsewhere".
    act(() => fake.emit('server:status', { serverId: 5, status: 'stopped', elsewhere: false }));
    act(() => fake.emit('server:status', { serverId: 5, status: 'running' }));
    await waitFor(() => expect(screen.queryByText(note)).toBeNull());
    expect(screen.getByText('Waiting for output…')).toBeTruthy();
  });

  it('leaves Stop, Restart and Send to the window that runs it', async () => {
    renderPage({ status: 'running', files: [true], elsewhere: true });
    expect(await screen.findByText(note)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Stop' }).disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Restart' }).disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Send' }).disabled).toBe(true);
    expect(screen.getByLabelText('Command').disabled).toBe(true);
  });

  it('follows an edit and a delete in another window', async () => {
    let name = 'Vale';
    const fake = renderPage({ more: { GetServer: () => ({ ...server('stopped'), name }) } });
    await screen.findByText('Vale');
    name = 'Dale';
    act(() => fake.emit('servers:changed', { deleted: [], added: [], changed: [5] }));
    expect(await screen.findByText('Dale')).toBeTruthy();
    act(() => fake.emit('servers:changed', { deleted: [9], added: [], changed: [] }));
    expect(screen.getByText('Dale')).toBeTruthy();
    act(() => fake.emit('servers:changed', { deleted: [5], added: [], changed: [] }));
    expect(await screen.findByText('This server was deleted.')).toBeTruthy();
  });

  it('says a server deleted before its page opened is gone, not loading', async () => {
    renderPage({
      more: {
        GetServer: () => {
          throw new Error('not found');
        },
      },
    });
    expect(await screen.findByText('This server was deleted.')).toBeTruthy();
    expect(screen.queryByText('Loading…')).toBeNull();
  });

  it('says nothing of another window for a server this one runs', async () => {
    renderPage({ status: 'running', files: [true], elsewhere: false });
    expect(await screen.findByText('Waiting for output…')).toBeTruthy();
    expect(screen.queryByText(note)).toBeNull();
  });
});

describe('server page where this window does no work', () => {
  const why = 'another Mavol window uses this data folder, so this window does no work on it';

  it.each(['running', 'stopped'])('offers no start, stop or restart of a %s server, saying why', async (status) => {
    renderPage({ status, files: [true], more: { DataFolderRefusal: why } });
    const sentence = 'Another Mavol window uses this data folder, so this window does no work on it.';
    await waitFor(() => expect(screen.getByRole('button', { name: 'Restart' }).disabled).toBe(true));
    const main = screen.getByRole('button', { name: status === 'running' ? 'Stop' : 'Start' });
    expect(main.disabled).toBe(true);
    expect(main.title).toBe(sentence);
    expect(screen.getByRole('button', { name: 'Restart' }).title).toBe(sentence);
  });
});

describe('server page of a folder that is not there', () => {
  const gone = 'this server\'s folder "/mnt/disk/vale" is not there now: mount the disk, or put the folder back, then try again';

  it('names the folder and the way out where the program does not', async () => {
    renderPage({
      files: [false],
      more: {
        GetServer: { ...server('stopped'), gameId: 12, directory: '/mnt/disk/vale' },
        ListFiles: () => {
          throw new Error('open /mnt/disk/vale: no such file or directory');
        },
      },
    });
    expect(await screen.findByText('Open /mnt/disk/vale: no such file or directory.')).toBeTruthy();
    const way = screen.getByText(/^Mount its disk, or put the folder back, then try again:/);
    expect(way.querySelector('code').textContent).toBe('/mnt/disk/vale');
  });

  it('names the folder and the way out, and follows the folder coming back', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let there = false;
      renderPage({
        files: [false],
        game: { id: 12, name: 'Hand Made', installWay: 'manual' },
        more: {
          ServerHasFiles: () => there,
          ListFiles: () => {
            if (!there) throw new Error(gone);
            return [{ name: 'world', isDir: true }];
          },
        },
      });
      expect(await screen.findByText("This server's folder can't be used now.")).toBeTruthy();
      expect(screen.getByText(`T${gone.slice(1)}.`)).toBeTruthy();
      expect(screen.queryByText(/^Mount its disk/)).toBeNull();
      expect(screen.queryByText('No game files installed yet.')).toBeNull();

      there = true;
      await act(async () => {
        vi.advanceTimersByTime(FOLDER_LOOK_MS);
      });
      await waitFor(() => expect(screen.queryByText("This server's folder can't be used now.")).toBeNull());
      expect(screen.queryByText('No game files installed yet.')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('server page with another folder at its path', () => {
  const refusal = (offer) =>
    `this server's folder "/mnt/games/vale" is not there now: mount the disk, or put the folder back, then try again${
      offer ? ', or take the folder that is there now' : ''
    }`;

  // Only the refusal that found another folder with files there offers it, in the dialog alone
  // (a message would cover it); the offer names the folder, and a confirmed take asks the
  // application and reads the server again. Any other refusal is a message.
  it.each([
    [true, 'offers'],
    [false, 'does not offer'],
  ])('a refusal with the offer %s: %s to take the folder', async (offer) => {
    const fake = renderPage({
      more: {
        GetServer: { ...server('stopped'), gameId: 12, directory: '/mnt/games/vale' },
        StartServer: () => {
          throw new Error(refusal(offer));
        },
        TakeServerFolder: null,
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Start' }));
    const dialog = () => screen.queryByRole('dialog', { name: 'Take the folder that is there now' });
    if (!offer) {
      expect((await screen.findByRole('alert')).textContent).toMatch(/is not there now/);
      expect(dialog()).toBeNull();
      return;
    }
    await waitFor(() => expect(dialog()).toBeTruthy());
    expect(screen.queryByRole('alert')).toBeNull();
    expect(dialog().textContent).toContain('/mnt/games/vale');
    const reads = fake.callsOf('GetServer').length;
    fireEvent.click(screen.getByRole('button', { name: 'Take this folder' }));
    await waitFor(() => expect(fake.callsOf('TakeServerFolder')).toEqual([[5]]));
    expect(await screen.findByText('“Vale” now uses the folder at its path.')).toBeTruthy();
    await waitFor(() => expect(dialog()).toBeNull());
    expect(fake.callsOf('GetServer').length).toBeGreaterThan(reads);
  });

  // Before any press: the folder's look finds none of its files and asks why; the banner says it
  // and offers the take.
  it('says so as the page opens, and offers the take there', async () => {
    renderPage({
      files: [false],
      more: {
        GetServer: { ...server('stopped'), gameId: 12, directory: '/mnt/games/vale' },
        ListFiles: () => {
          throw new Error(refusal(true));
        },
        TakeServerFolder: null,
      },
    });
    expect(await screen.findByText("This server's folder can't be used now.")).toBeTruthy();
    expect(screen.getByText(/is not there now: mount the disk/).textContent).toMatch(/take the folder that is there now\.$/);
    fireEvent.click(screen.getByRole('button', { name: 'Take the folder that is there now…' }));
    expect(screen.getByRole('dialog', { name: 'Take the folder that is there now' }).textContent).toContain('/mnt/games/vale');
  });
});
