import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { installBridge } from '../test/fakeBridge.js';
import Dashboard, { DASHBOARD_REFRESH_MS } from './Dashboard.jsx';

afterEach(() => vi.useRealTimers());

const figure = (label) => screen.getByText(label).previousSibling.textContent;

describe('dashboard', () => {
  it('counts players without unknown counts and refreshes every 3 s', async () => {
    vi.useFakeTimers();
    let servers = [
      { id: 1, name: 'A', status: 'running', playerCount: -1, maxPlayers: 8 },
      { id: 2, name: 'B', status: 'starting', playerCount: 2, maxPlayers: 0 },
      { id: 3, name: 'C', status: 'stopped', playerCount: 0, maxPlayers: 8 },
    ];
    const fake = installBridge({
      GetServers: () => servers,
      GetSystemInfo: { hostname: 'box', os: 'debian 12', cpuPercent: 91.4, memUsedMb: 2048, memTotalMb: 8192, memPercent: 25 },
    });
    render(<Dashboard onOpenServer={() => {}} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('box · debian 12')).toBeTruthy();
    expect(figure('Servers')).toBe('3');
    expect(figure('Running')).toBe('2');
    expect(figure('Players online')).toBe('2');
    expect(screen.getByText('player count unavailable')).toBeTruthy();
    expect(screen.getByText('2/∞ players')).toBeTruthy();
    expect(screen.getByText('91%').closest('.meter').querySelector('.meter-bar').className).toContain('hot');
    expect(screen.getByText('2.0 / 8.0 GB')).toBeTruthy();

    servers = [{ id: 2, name: 'B', status: 'running', playerCount: 5, maxPlayers: 0 }];
    await act(() => vi.advanceTimersByTimeAsync(DASHBOARD_REFRESH_MS));
    expect(fake.callsOf('GetServers')).toHaveLength(2);
    expect(figure('Players online')).toBe('5');
  });
});
