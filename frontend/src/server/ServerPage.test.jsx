import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import ServerPage from './ServerPage.jsx';

const server = (status) => ({ id: 5, name: 'Vale', gameName: 'Valheim', port: 2456, status, playerCount: 0, maxPlayers: 10 });

function renderPage({ status = 'stopped', files = [false], installOnOpen = false } = {}) {
  const answers = [...files];
  const fake = installBridge({
    GetServer: server(status),
    ServerHasFiles: () => (answers.length > 1 ? answers.shift() : answers[0]),
    GetServerConsole: [],
    InstallServerFiles: null,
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

  it('starts the install at once after a create with download', async () => {
    const fake = renderPage({ installOnOpen: true });
    expect(await screen.findByRole('dialog', { name: 'Install game files' })).toBeTruthy();
    await waitFor(() => expect(fake.callsOf('InstallServerFiles')).toEqual([[5]]));
  });
});
