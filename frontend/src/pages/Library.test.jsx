import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import Library, { NEW_GAME } from './Library.jsx';

const games = [{ ...NEW_GAME, id: 4, name: 'Terraria', icon: 'TR', defaultPort: 7777, verified: true }];

function renderPage(handlers = {}) {
  const fake = installBridge({ GetGames: games, DeleteGame: null, CreateGame: { id: 9 }, UpdateGame: null, ...handlers });
  render(
    <ToastProvider>
      <Library user={{ id: 1, username: 'alice', role: 'admin' }} />
    </ToastProvider>,
  );
  return fake;
}

describe('library', () => {
  it('asks before deleting a game and confirms with a toast', async () => {
    const fake = renderPage();
    fireEvent.click(await screen.findByRole('button', { name: 'Delete Terraria' }));
    const dialog = screen.getByRole('dialog', { name: 'Delete game' });
    expect(fake.callsOf('DeleteGame')).toEqual([]);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete game' }));
    expect(await screen.findByText('Deleted “Terraria”.')).toBeTruthy();
    expect(fake.callsOf('DeleteGame')).toEqual([[4]]);
    await waitFor(() => expect(fake.callsOf('GetGames')).toHaveLength(2));
  });

  it('shows why a delete was refused', async () => {
    renderPage({ DeleteGame: () => Promise.reject(new Error('this game is used by 1 server(s); delete those servers first')) });
    fireEvent.click(await screen.findByRole('button', { name: 'Delete Terraria' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete game' }));
    expect((await screen.findByRole('alert')).textContent).toMatch(/^this game is used by/);
  });

  it.each([
    ['Default port', 'abc', 'Default port must be a whole number from 1 to 65535.'],
    ['Default port', '0', 'Default port must be a whole number from 1 to 65535.'],
    ['RCON port', '70000', 'RCON port must be a whole number from 0 to 65535.'],
  ])('refuses %s %j with a message', async (label, value, text) => {
    const fake = renderPage();
    fireEvent.click(await screen.findByRole('button', { name: 'Edit Terraria' }));
    const dialog = screen.getByRole('dialog', { name: 'Edit game' });
    fireEvent.change(within(dialog).getByLabelText(label), { target: { value } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save game' }));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(fake.callsOf('UpdateGame')).toEqual([]);
  });

  it('saves typed ports as numbers', async () => {
    const fake = renderPage();
    fireEvent.click(await screen.findByRole('button', { name: 'Edit Terraria' }));
    const dialog = screen.getByRole('dialog', { name: 'Edit game' });
    fireEvent.change(within(dialog).getByLabelText('Default port'), { target: { value: ' 7778 ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save game' }));
    expect(await screen.findByText('Game saved.')).toBeTruthy();
    expect(fake.callsOf('UpdateGame')[0][0]).toMatchObject({ id: 4, defaultPort: 7778, rconPort: 0 });
  });
});
