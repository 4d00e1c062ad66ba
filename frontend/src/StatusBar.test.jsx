import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import StatusBar, { STEP_FAILED_MS, STEP_OK_MS, lineSummary } from './StatusBar.jsx';
import { installBridge } from './test/fakeBridge.js';

afterEach(() => vi.useRealTimers());

describe('line summary', () => {
  it.each([
    [' Update state (0x61) downloading, progress: 45.67 (3 / 7)', 'Downloading… 46%'],
    ['Update state (0x5) verifying install, progress: 100.00 (1 / 1)', 'Downloading… 100%'],
    ['Update state (0x5) VALIDATING, no numbers', 'Validating files…'],
    ['Downloading update (12,345 of 99,999 KB)...', 'Downloading…'],
    ['Update state (0x11) preallocating', 'Verifying files…'],
    ['  Loading Steam API...OK  ', 'Loading Steam API...OK'],
    ['x'.repeat(90), 'x'.repeat(90)],
    ['x'.repeat(91), `${'x'.repeat(90)}…`],
    // Cut on characters, never inside one.
    ['🎮'.repeat(95), `${'🎮'.repeat(90)}…`],
  ])('%j → %j', (line, text) => {
    expect(lineSummary(line)).toBe(text);
  });
});

describe('status bar', () => {
  const shown = () => [...document.querySelectorAll('.statusbar-step')].map((el) => el.textContent);

  it('follows an update and keeps a finished step 2.5 s, a failed one 9 s', () => {
    vi.useFakeTimers();
    const fake = installBridge();
    render(<StatusBar />);
    expect(shown()).toEqual([]);

    act(() => fake.emit('update:start', { serverId: 1 }));
    expect(shown()).toEqual(['Updating game filesPreparing…']);
    expect(document.querySelector('.spinner')).toBeTruthy();
    act(() => fake.emit('update:line', { serverId: 1, line: 'Update state (0x61) downloading, progress: 9.5 (1 / 9)' }));
    expect(shown()).toEqual(['Updating game filesDownloading… 10%']);

    act(() => fake.emit('update:done', { serverId: 1, ok: true, error: '' }));
    expect(shown()).toEqual(['Up to dateStarting server…']);
    expect(document.querySelector('.spinner')).toBeNull();
    act(() => vi.advanceTimersByTime(STEP_OK_MS - 1));
    expect(shown()).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual([]);

    act(() => fake.emit('update:done', { serverId: 2, ok: false, error: '' }));
    expect(shown()).toEqual(['Update failedSteamCMD reported an error']);
    act(() => vi.advanceTimersByTime(STEP_OK_MS));
    expect(shown()).toHaveLength(1);
    act(() => vi.advanceTimersByTime(STEP_FAILED_MS - STEP_OK_MS));
    expect(shown()).toEqual([]);
  });

  it('does not let a finished step’s timer remove a newer step, nor one server’s end another’s step', () => {
    vi.useFakeTimers();
    const fake = installBridge();
    render(<StatusBar />);
    act(() => {
      fake.emit('update:start', { serverId: 1 });
      fake.emit('update:done', { serverId: 1, ok: false, error: 'app 896660 not found' });
      fake.emit('update:start', { serverId: 2 });
    });
    expect(shown()).toEqual(['Update failedapp 896660 not found', 'Updating game filesPreparing…']);
    act(() => {
      vi.advanceTimersByTime(1000);
      fake.emit('update:start', { serverId: 1 });
    });
    act(() => vi.advanceTimersByTime(STEP_FAILED_MS));
    expect(shown()).toEqual(['Updating game filesPreparing…', 'Updating game filesPreparing…']);
    expect(screen.queryByText('Update failed')).toBeNull();
  });

  it('follows an install: its lines, then complete for 2.5 s or failed for 9 s', () => {
    vi.useFakeTimers();
    const fake = installBridge();
    render(<StatusBar />);
    act(() => fake.emit('install:line', { serverId: 4, line: ' Update state (0x61) downloading, progress: 45.67 (3 / 7)' }));
    expect(shown()).toEqual(['Installing game filesDownloading… 46%']);
    expect(document.querySelector('.spinner')).toBeTruthy();
    act(() => fake.emit('install:done', { serverId: 4, ok: true, error: '' }));
    expect(shown()).toEqual(['Install complete']);
    expect(document.querySelector('.spinner')).toBeNull();
    act(() => vi.advanceTimersByTime(STEP_OK_MS));
    expect(shown()).toEqual([]);

    act(() => fake.emit('install:line', { serverId: 5, line: 'Looking up the latest Minecraft: Java Edition release…' }));
    act(() => fake.emit('install:done', { serverId: 5, ok: false, error: 'download server.jar: boom' }));
    act(() => fake.emit('install:done', { serverId: 6, ok: false, error: '' }));
    expect(shown()).toEqual(['Install faileddownload server.jar: boom', 'Install failedSteamCMD reported an error']);
    expect(document.querySelector('.statusbar-step.failed')).toBeTruthy();
    act(() => vi.advanceTimersByTime(STEP_FAILED_MS - 1));
    expect(shown()).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual([]);
  });
});
