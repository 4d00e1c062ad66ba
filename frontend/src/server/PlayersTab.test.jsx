import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import { formatDate, formatTime } from '../format.js';
import PlayersTab, {
  NEEDS_ID_BY_NAME_HINT,
  NEEDS_ID_HINT,
  PLAYERS_REFRESH_MS,
  RELOAD_AFTER_ACTION_MS,
  lastSeen,
  onlineLine,
  playingFor,
} from './PlayersTab.jsx';

afterEach(() => vi.useRealTimers());

const cap = (action, supported = true, extra = {}) => ({ action, supported, ...extra });
const sourceCaps = [
  cap('kick'),
  cap('ban', true, { needsId: true }),
  cap('unban', true, { needsId: true }),
  cap('whitelist', false, { reason: 'Source servers have no built-in whitelist (that needs a SourceMod plugin).' }),
  cap('unwhitelist', false, { reason: 'Source servers have no built-in whitelist (that needs a SourceMod plugin).' }),
  cap('message', false, { reason: "Source servers can't message one player without a SourceMod plugin. Use broadcast." }),
  cap('broadcast'),
];
const nowSec = Math.floor(Date.now() / 1000);
const view = (over = {}) => ({
  roster: {
    players: [
      { name: 'Steve', playerId: 'STEAM_1:0:1', joinedAt: nowSec - 125 },
      { name: 'Anon', playerId: '', joinedAt: nowSec - 30 },
    ],
    info: { count: 2, known: true, source: 'rcon' },
    named: true,
  },
  capabilities: sourceCaps,
  history: [
    { name: 'Steve', playerId: 'STEAM_1:0:1', firstSeen: nowSec - 7200, lastSeen: nowSec, sessions: 2, totalSeconds: 3725, online: true },
    { name: 'Bob', playerId: 'STEAM_1:0:9', firstSeen: nowSec - 9000, lastSeen: nowSec - 600, sessions: 1, totalSeconds: 40, online: false },
    { name: 'Nobody', playerId: '', firstSeen: nowSec - 9000, lastSeen: nowSec - 7300, sessions: 1, totalSeconds: 40, online: false },
  ],
  running: true,
  transport: 'rcon',
  ...over,
});

function renderTab(handlers) {
  const fake = installBridge({ GetPlayers: view(), PlayerAction: null, ...handlers });
  render(
    <ToastProvider>
      <PlayersTab server={{ id: 7, status: 'running' }} />
    </ToastProvider>,
  );
  return fake;
}

const button = (name, scope = document.body) => within(scope).getByRole('button', { name });
const row = (name) => screen.getAllByRole('row').find((r) => r.firstChild.textContent.startsWith(name));

describe('players tab', () => {
  it('says who is online in each of the four states', () => {
    const roster = (info, named) => ({ players: [], info, named });
    expect(onlineLine({ running: false, roster: roster({ count: 0, known: true, source: 'stopped' }, true) })).toBe(
      'Server is stopped.',
    );
    expect(onlineLine({ running: true, roster: roster({ count: 0, known: false, source: 'unknown' }, false) })).toBe(
      "Player count unavailable — this game doesn't report who's online to Mavol. That doesn't mean nobody is playing.",
    );
    expect(onlineLine({ running: true, roster: roster({ count: 2, known: true, source: 'rcon' }, true) })).toBe(
      '2 online · source: RCON',
    );
    expect(onlineLine({ running: true, roster: roster({ count: 1, known: true, source: 'log' }, true) })).toBe(
      '1 online · source: server console',
    );
    expect(onlineLine({ running: true, roster: roster({ count: 4, known: true, source: 'query' }, false) })).toBe(
      "4 online (from the server's public query; names aren't reported).",
    );
  });

  it('formats playing time and last seen', () => {
    expect([playingFor(59), playingFor(60), playingFor(3599), playingFor(3725)]).toEqual(['59s', '1 min', '59 min', '1 h 2 min']);
    const now = 1_700_000_000_000;
    const at = (ago) => ({ lastSeen: now / 1000 - ago, online: false });
    expect(lastSeen({ lastSeen: 1, online: true }, now)).toBe('now');
    expect(lastSeen({ lastSeen: 0, online: false }, now)).toBe('—');
    expect([lastSeen(at(59), now), lastSeen(at(120), now), lastSeen(at(7300), now)]).toEqual(['just now', '2 min ago', '2 h ago']);
    expect(lastSeen(at(90000), now)).toBe(formatDate(now / 1000 - 90000));
  });

  it('draws the roster, disables what cannot run with its hint, and lists the rest', async () => {
    renderTab();
    expect(await screen.findByText('2 online · source: RCON')).toBeTruthy();
    expect(screen.getByText('STEAM_1:0:1')).toBeTruthy();
    expect(within(row('Steve')).getByText('2 min')).toBeTruthy();
    expect(within(row('Steve')).getByText(formatTime(nowSec - 125))).toBeTruthy();
    expect(button('Ban', row('Steve')).disabled).toBe(false);
    const anonBan = button('Ban', row('Anon'));
    expect(anonBan.disabled).toBe(true);
    expect(anonBan.title).toBe(NEEDS_ID_HINT);
    const message = button('Message', row('Steve'));
    expect(message.disabled).toBe(true);
    expect(message.title).toMatch(/^Source servers can't message one player/);
    expect(screen.getByText('Remove from whitelist: Source servers have no built-in whitelist (that needs a SourceMod plugin).')).toBeTruthy();

    // History: the badge, the last-seen texts and the total time.
    const history = screen.getByRole('table', { name: 'Player history' });
    expect(within(history).getByText('online')).toBeTruthy();
    expect(within(history).getByText('now')).toBeTruthy();
    expect(within(history).getByText('10 min ago')).toBeTruthy();
    expect(within(history).getByText('1 h 2 min')).toBeTruthy();

    // By name: the id comes from the history; without one the id-bound actions wait.
    const name = screen.getByLabelText('Player name');
    const card = name.closest('.card');
    expect(button('Unban', card).disabled).toBe(true);
    expect(button('Unban', card).title).toBe('');
    fireEvent.change(name, { target: { value: ' Bob ' } });
    expect(button('Unban', card).disabled).toBe(false);
    fireEvent.change(name, { target: { value: 'Nobody' } });
    expect(button('Unban', card).title).toBe(NEEDS_ID_BY_NAME_HINT);
  });

  it('refuses a blank broadcast and sends one through the dialog without name or id', async () => {
    vi.useFakeTimers();
    const fake = renderTab();
    await act(() => vi.advanceTimersByTimeAsync(0));
    const field = screen.getByPlaceholderText('Broadcast a message to everyone');
    expect(field.maxLength).toBe(200);
    fireEvent.change(field, { target: { value: '   ' } });
    expect(button('Broadcast', field.form).disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'restart soon' } });
    fireEvent.click(button('Broadcast', field.form));
    const dialog = screen.getByRole('dialog', { name: 'Broadcast everyone?' });
    await act(async () => fireEvent.click(button('Broadcast', dialog)));
    expect(fake.callsOf('PlayerAction')).toEqual([[7, 'broadcast', '', '', 'restart soon']]);
    expect(screen.getByRole('status').textContent).toBe('Broadcast: everyone — sent.');
    expect(fake.callsOf('GetPlayers')).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(RELOAD_AFTER_ACTION_MS));
    expect(fake.callsOf('GetPlayers')).toHaveLength(2);
    await act(() => vi.advanceTimersByTimeAsync(PLAYERS_REFRESH_MS));
    expect(fake.callsOf('GetPlayers')).toHaveLength(3);
  });

  it('asks for a reason on kick (red) and a required message, and shows a failure', async () => {
    const fake = renderTab({
      GetPlayers: view({
        capabilities: sourceCaps.map((c) => (c.action === 'message' ? cap('message') : c)),
      }),
      PlayerAction: (id, action) => {
        if (action === 'message') throw new Error('server is not running');
        return null;
      },
    });
    await screen.findByText('2 online · source: RCON');
    fireEvent.click(button('Kick', row('Steve')));
    let dialog = screen.getByRole('dialog', { name: 'Kick Steve?' });
    fireEvent.change(within(dialog).getByLabelText('Reason (optional)'), { target: { value: 'afk' } });
    expect(button('Kick', dialog).className).toContain('btn-danger');
    await act(async () => fireEvent.click(button('Kick', dialog)));
    expect(fake.callsOf('PlayerAction')).toEqual([[7, 'kick', 'Steve', 'STEAM_1:0:1', 'afk']]);
    expect(screen.getByRole('status').textContent).toBe('Kick: Steve — sent.');

    fireEvent.click(button('Message', row('Anon')));
    dialog = screen.getByRole('dialog', { name: 'Message Anon?' });
    expect(button('Message', dialog).disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText('Message'), { target: { value: 'hi' } });
    await act(async () => fireEvent.click(button('Message', dialog)));
    expect(screen.getByRole('alert').textContent).toBe('server is not running');
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('reloads on this server’s events only and shows a failed load', async () => {
    const fake = renderTab({ GetPlayers: () => Promise.reject(new Error('not found')) });
    expect(await screen.findByText('not found')).toBeTruthy();
    const before = fake.callsOf('GetPlayers').length;
    act(() => {
      fake.emit('server:playerjoin', { serverId: 8, player: 'x' });
      fake.emit('server:playerjoin', { serverId: 7, player: 'x' });
      fake.emit('server:status', { serverId: 7, status: 'stopped' });
    });
    expect(fake.callsOf('GetPlayers').length).toBe(before + 2);
  });
});
