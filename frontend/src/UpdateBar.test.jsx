import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import UpdateBar, { nextAt, rfc3339 } from './UpdateBar.jsx';
import { ToastProvider } from './components/Toast.jsx';
import { installBridge } from './test/fakeBridge.js';
import { formatDateTime } from './format.js';

const offered = { available: true, checked: true, version: '1.12.0', currentVersion: '1.11.1', notes: 'Faster.', published: '' };
const noPrefs = { snoozeUntil: '', scheduledAt: '', force: false, whenEmpty: false };

function setup(handlers = {}, role = 'admin') {
  const fake = installBridge({
    GetPendingUpdate: offered,
    GetSelfUpdatePrefs: noPrefs,
    SnoozeUpdate: null,
    ScheduleUpdate: null,
    InstallUpdate: null,
    GetOccupiedServers: [],
    ...handlers,
  });
  render(
    <ToastProvider>
      <UpdateBar user={{ username: 'alice', role }} />
    </ToastProvider>,
  );
  return fake;
}

const bar = () => document.querySelector('.update-bar');

afterEach(() => {
  vi.restoreAllMocks();
});

describe('update bar', () => {
  it('stays hidden without an offered update and appears on the event', async () => {
    const fake = setup({ GetPendingUpdate: { available: false, currentVersion: '1.11.1' } });
    await act(async () => {});
    expect(bar()).toBeNull();
    await act(async () => fake.emit('appupdate:available', offered));
    expect(bar().textContent).toContain('Mavol 1.12.0 is available (you have 1.11.1).');
    fireEvent.click(screen.getByText("What's new"));
    expect(screen.getByText('Faster.')).toBeTruthy();
    fireEvent.click(screen.getByText('Hide notes'));
    expect(screen.queryByText('Faster.')).toBeNull();
  });

  it('follows the progress stages and reports a failure', async () => {
    const fake = setup();
    await act(async () => {});
    const status = () => document.querySelector('.update-status')?.textContent;
    const cases = [
      [{ stage: 'downloading', done: 0, total: -1 }, 'Downloading…'],
      [{ stage: 'downloading', done: 2048, total: -1 }, 'Downloading… 2.0 KB'],
      [{ stage: 'downloading', done: 50, total: 200 }, 'Downloading… 25%'],
      [{ stage: 'verified', done: 0, total: 0 }, 'Verified.'],
      [{ stage: 'warning', done: 5, total: 0 }, 'Players warned — updating in 5 minutes…'],
      [{ stage: 'warning', done: 1, total: 0 }, 'Players warned — updating in 1 minute…'],
      [{ stage: 'installing', done: 0, total: 0 }, 'Installing — Mavol will close and restart…'],
    ];
    for (const [p, text] of cases) {
      act(() => fake.emit('appupdate:progress', p));
      expect(status()).toBe(text);
    }
    expect(screen.getByText('Updating…').disabled).toBe(true);
    act(() => fake.emit('appupdate:progress', { stage: 'error', done: 0, total: 0, error: 'disk full' }));
    expect(screen.getByRole('alert').textContent).toBe('Update failed: disk full');
    expect(screen.getByText('Update now').disabled).toBe(false);
  });

  it('shows the schedule and the servers it waits on', async () => {
    const at = '2030-01-02T04:00:00Z';
    const fake = setup({ GetSelfUpdatePrefs: { ...noPrefs, scheduledAt: at } });
    await act(async () => {});
    const when = formatDateTime(at);
    const status = () => document.querySelector('.update-status').textContent;
    expect(status()).toBe(`Update scheduled for ${when} — it waits until no players are online.`);
    act(() =>
      fake.emit('appupdate:progress', {
        stage: 'waiting',
        done: 0,
        total: 0,
        error: '',
        servers: [
          { id: 1, name: 'World', players: 3 },
          { id: 2, name: 'Pals', players: -1 },
        ],
      }),
    );
    expect(status()).toBe(
      `Update scheduled for ${when} — it waits until no players are online. Waiting on: World (3), Pals (players unknown).`,
    );
  });

  it('a reminder hides the bar until the reminder is over', async () => {
    let prefs = noPrefs;
    const fake = setup({ GetSelfUpdatePrefs: () => prefs, SnoozeUpdate: (t) => { prefs = { ...noPrefs, snoozeUntil: t }; } });
    await act(async () => {});
    fireEvent.click(screen.getByText('Remind me later'));
    await act(async () => fireEvent.click(screen.getByText('In 1 hour')));
    const [[until]] = fake.callsOf('SnoozeUpdate');
    expect(Math.abs(new Date(until) - Date.now() - 3600_000)).toBeLessThan(5000);
    expect(bar()).toBeNull();
    expect(screen.getByRole('status').textContent).toMatch(/^Reminder set for /);
  });

  it('update now asks first: a confirmation when nobody plays, the four choices otherwise', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    let servers = [];
    const fake = setup({ GetOccupiedServers: () => servers });
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByText('Update now')));
    expect(confirm).toHaveBeenCalledWith('Install Mavol 1.12.0 now? Running servers will be stopped and Mavol will restart.');
    expect(fake.callsOf('InstallUpdate')).toEqual([[false]]);
    expect(document.querySelector('.update-status').textContent).toBe('Downloading…');

    act(() => fake.emit('appupdate:progress', { stage: 'error', done: 0, total: 0, error: 'x' }));
    servers = [
      { id: 1, name: 'World', players: 2 },
      { id: 2, name: 'Pals', players: -1 },
    ];
    await act(async () => fireEvent.click(screen.getByText('Update now')));
    expect(document.querySelector('.update-occupied').textContent).toBe(
      "Players are online: World (2 players), Pals (Mavol can't see players). Updating stops these servers and disconnects them.",
    );
    await act(async () => fireEvent.click(screen.getByText('Warn players, update in 5 min')));
    expect(fake.callsOf('InstallUpdate')).toEqual([[false], [true]]);
  });

  it('a failed install call clears the progress and shows the error', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    setup({
      InstallUpdate: () => {
        throw new Error('an update is already being installed');
      },
    });
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByText('Update now')));
    expect(document.querySelector('.update-status')).toBeNull();
    expect(screen.getByRole('alert').textContent).toBe('an update is already being installed');
  });

  it('schedules at the next 04:00 first, refuses a time that is not ahead', async () => {
    const fake = setup();
    await act(async () => {});
    fireEvent.click(screen.getByText('Schedule'));
    expect(screen.getByText('Waits until every server is empty (checks every 15 min).')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Update anyway if players are still online'));
    expect(screen.getByText('Players will be disconnected at that time.')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getAllByText('Schedule')[1]));
    const [[at, force]] = fake.callsOf('ScheduleUpdate');
    expect(new Date(at).getTime()).toBe(nextAt(4).getTime());
    expect(force).toBe(true);
    expect(screen.getByRole('status').textContent).toMatch(/^Update scheduled for /);

    const aMinuteAgo = new Date(Date.now() - 60_000);
    const two = (n) => String(n).padStart(2, '0');
    const input = (d) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
    fireEvent.click(screen.getByText('Schedule'));
    for (const value of ['', '2020-01-01T04:00', input(aMinuteAgo)]) {
      fireEvent.change(screen.getByLabelText('Update time'), { target: { value } });
      await act(async () => fireEvent.click(screen.getAllByText('Schedule')[1]));
      expect(screen.getByRole('alert').textContent, value).toBe('Pick a valid time');
      expect(fake.callsOf('ScheduleUpdate'), value).toHaveLength(1);
    }
  });

  it('operators see no install controls', async () => {
    setup({}, 'operator');
    await act(async () => {});
    expect(screen.queryByText('Update now')).toBeNull();
    expect(screen.queryByText('Schedule')).toBeNull();
    expect(screen.queryByText('Update automatically when no players are online')).toBeNull();
    expect(screen.getByText('Remind me later')).toBeTruthy();
  });
});

describe('times', () => {
  it('writes local RFC 3339 that reads back as the same moment', () => {
    const d = new Date(2026, 2, 6, 4, 0, 0);
    expect(new Date(rfc3339(d)).getTime()).toBe(d.getTime());
    expect(nextAt(20, new Date(2026, 0, 1, 21, 0)).getDate()).toBe(2);
    expect(nextAt(20, new Date(2026, 0, 1, 19, 0)).getDate()).toBe(1);
  });
});
