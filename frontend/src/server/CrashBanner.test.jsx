import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import CrashBanner, { CRASH_TICK_MS } from './CrashBanner.jsx';

const T0 = Date.UTC(2025, 4, 1, 12, 0, 0);
const crash = {
  serverId: 7,
  name: 'Viking World',
  at: new Date(T0 - 3 * 60 * 1000).toISOString(),
  exitCode: 1,
  reason: 'exit code 1 (the server reported an error)',
  lastLines: ['[Info] saving world', '<b>Segmentation fault</b>'],
  logFile: '/data/crashes/server-7-20250501-115700.log',
};

// The application's crash state, changed by the tests as the backend would change it.
function setup(status, state) {
  let clock = T0;
  const backend = { state: { autoRestart: true, pending: false, crashLoop: false, last: crash, ...state } };
  const fake = installBridge({
    GetCrashState: () => backend.state,
    CancelCrashRestart: () => {
      backend.state = { ...backend.state, pending: false };
    },
    DismissCrash: () => {
      backend.state = { ...backend.state, crashLoop: false, last: null };
    },
  });
  render(
    <ToastProvider>
      <CrashBanner server={{ id: 7, status }} now={() => clock} />
    </ToastProvider>,
  );
  return {
    fake,
    backend,
    pass: (ms) => {
      clock += ms;
      vi.advanceTimersByTime(ms);
    },
  };
}

const flush = () => act(async () => {});
const line = () => document.querySelector('.banner-line')?.textContent;
const title = () => document.querySelector('.banner-title')?.textContent;

afterEach(() => vi.useRealTimers());

describe('crash banner', () => {
  it('counts down a pending restart each second until it is cancelled', async () => {
    vi.useFakeTimers();
    const t = setup('crashed');
    await flush();
    expect(line()).toBe('3m ago · exit code 1 (the server reported an error)');
    expect(screen.queryByRole('button', { name: 'Cancel restart' })).toBeNull();

    t.backend.state = { ...t.backend.state, pending: true };
    act(() => t.fake.emit('server:crashrestart', { serverId: 7, attempt: 2, max: 3, delaySec: 30 }));
    await flush();
    expect(line()).toBe('3m ago · exit code 1 (the server reported an error) · restarting in 30s (attempt 2 of 3)');
    act(() => t.pass(CRASH_TICK_MS));
    expect(line()).toMatch(/restarting in 29s \(attempt 2 of 3\)$/);
    act(() => t.pass(40 * CRASH_TICK_MS));
    expect(line()).toMatch(/restarting in 0s/);

    fireEvent.click(screen.getByRole('button', { name: 'Cancel restart' }));
    await flush();
    expect(t.fake.callsOf('CancelCrashRestart')).toEqual([[7]]);
    expect(line()).not.toMatch(/restarting/);
    expect(screen.queryByRole('button', { name: 'Cancel restart' })).toBeNull();
  });

  it('ends the countdown when the server comes back, and reports a failed restart', async () => {
    vi.useFakeTimers();
    const t = setup('crashed', { pending: true });
    await flush();
    act(() => {
      t.fake.emit('server:crashrestart', { serverId: 8, attempt: 1, max: 3, delaySec: 10 });
      t.fake.emit('server:crashrestart', { serverId: 7, attempt: 1, max: 3, delaySec: 10 });
    });
    await flush();
    expect(line()).toMatch(/restarting in 10s \(attempt 1 of 3\)$/);
    act(() => t.fake.emit('server:status', { serverId: 7, status: 'stopped' }));
    expect(line()).toMatch(/restarting in 10s/);
    act(() => t.fake.emit('server:status', { serverId: 7, status: 'starting' }));
    expect(line()).not.toMatch(/restarting/);

    act(() => t.fake.emit('server:crashrestart', { serverId: 7, failed: true, error: 'server is already running' }));
    expect(screen.getByRole('alert').textContent).toBe('Auto-restart failed: server is already running');
  });

  it('reloads the crash state when the server starts, so a cleared crash loop goes', async () => {
    const t = setup('crashed', { crashLoop: true });
    await flush();
    expect(title()).toBe('Crash loop: Mavol stopped restarting this server');
    const loads = () => t.fake.callsOf('GetCrashState').length;
    const before = loads();
    // A start by hand clears the loop in the application.
    t.backend.state = { ...t.backend.state, crashLoop: false };
    act(() => t.fake.emit('server:status', { serverId: 8, status: 'running' }));
    act(() => t.fake.emit('server:status', { serverId: 7, status: 'stopped' }));
    await flush();
    expect(loads()).toBe(before);
    act(() => t.fake.emit('server:status', { serverId: 7, status: 'starting' }));
    await flush();
    expect(loads()).toBe(before + 1);
    expect(title()).toBe('This server crashed');
    act(() => t.fake.emit('server:status', { serverId: 7, status: 'running' }));
    await flush();
    expect(loads()).toBe(before + 2);
  });

  it.each([
    ['crashed', { crashLoop: true }, 'Crash loop: Mavol stopped restarting this server'],
    ['running', { crashLoop: true }, 'Crash loop: Mavol stopped restarting this server'],
    ['running', {}, 'Recovered from a crash'],
    ['stopped', {}, 'This server crashed'],
  ])('status %s with %j reads %j', async (status, state, text) => {
    setup(status, state);
    await flush();
    expect(title()).toBe(text);
  });

  it('shows the kept output as text with the log path, and Dismiss hides the banner', async () => {
    const t = setup('stopped');
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Last output' }));
    expect(document.querySelector('.banner-output').textContent).toBe(
      '[Info] saving world\n<b>Segmentation fault</b>\n\nFull crash log: /data/crashes/server-7-20250501-115700.log',
    );
    expect(document.querySelector('.banner-output b')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Hide output' }));
    expect(document.querySelector('.banner-output')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    await flush();
    expect(t.fake.callsOf('DismissCrash')).toEqual([[7]]);
    expect(screen.queryByRole('region', { name: 'Crash' })).toBeNull();

    // The next crash brings it back.
    t.backend.state = { ...t.backend.state, last: { ...crash, lastLines: [], logFile: '' } };
    act(() => t.fake.emit('server:crash', { serverId: 7 }));
    await flush();
    expect(title()).toBe('This server crashed');
    expect(screen.queryByRole('button', { name: 'Last output' })).toBeNull();
  });
});
