import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { installBridge } from '../test/fakeBridge.js';
import PerformanceTab from './PerformanceTab.jsx';

const now = 1_800_000_000;
const view = (range, points, extra = {}) => ({ range, from: now - 3600, to: now, step: 15, points, events: [], running: false, ...extra });

function renderTab(handler) {
  const fake = installBridge({ GetPerformance: handler });
  const { unmount } = render(<PerformanceTab server={{ id: 4, status: 'running' }} />);
  fake.unmount = unmount;
  return fake;
}

afterEach(() => vi.useRealTimers());

describe('performance tab', () => {
  it('says when no data is there yet, running or stopped', async () => {
    renderTab((id, range) => view(range, [], { running: true }));
    expect(await screen.findByText(/^No data for this range yet\. The first sample arrives about 15 seconds after start\.$/)).toBeTruthy();
  });

  it('tells a stopped server to start, and shows a failure as text', async () => {
    let fail = false;
    renderTab((id, range) => (fail ? Promise.reject(new Error('not found')) : view(range, [])));
    expect(await screen.findByText('No data for this range yet. Start the server to record performance.')).toBeTruthy();
    fail = true;
    fireEvent.click(screen.getByRole('button', { name: '24h' }));
    expect(await screen.findByText('not found')).toBeTruthy();
  });

  it('draws three charts with the crash list, newest first', async () => {
    const points = [
      { ts: now - 60, cpu: 10, memMb: 100, players: null, res: 0 },
      { ts: now - 45, cpu: 20, memMb: 110, players: 2, res: 0 },
    ];
    const events = [
      { ts: now - 600, kind: 'crash', detail: 'exit code 3' },
      { ts: now - 300, kind: 'restart', detail: '' },
      { ts: now - 200, kind: 'start', detail: '' },
    ];
    renderTab((id, range) => view(range, points, { events }));
    const cpu = await screen.findByRole('group', { name: 'CPU' });
    expect(cpu.querySelector('svg').getAttribute('viewBox')).toBe('0 0 760 150');
    expect(screen.getByText('100% = one CPU core')).toBeTruthy();
    expect(screen.getByText('latest: 20%')).toBeTruthy();
    expect(screen.getByText('latest: 110 MB')).toBeTruthy();
    expect(screen.getByText('Blank stretches mean the count was unknown, not zero.')).toBeTruthy();
    const axis = (title) => [...screen.getByRole('group', { name: title }).querySelectorAll('.perf-grid text')].map((t) => t.textContent);
    expect(axis('CPU')).toEqual(['0%', '11%', '22%']);
    expect(axis('Memory')).toEqual(['0 MB', '60.5 MB', '121 MB']);
    expect(axis('Players')).toEqual(['0', '2', '4']);
    expect(cpu.querySelectorAll('line.perf-event')).toHaveLength(2);
    const items = [...document.querySelectorAll('.perf-events li')].map((li) => li.textContent);
    expect(items).toHaveLength(2);
    expect(items[0]).toMatch(/^Restart — /);
    expect(items[1]).toMatch(/^Crash — .* \(exit code 3\)$/);
  });

  it('polls every 15 s for the hour and every 60 s otherwise, and stops when left', async () => {
    vi.useFakeTimers();
    const fake = renderTab((id, range) => view(range, []));
    await act(async () => {});
    expect(fake.callsOf('GetPerformance')).toEqual([[4, '1h']]);
    await act(async () => vi.advanceTimersByTime(15000));
    expect(fake.callsOf('GetPerformance')).toHaveLength(2);
    fireEvent.click(screen.getByRole('button', { name: '7d' }));
    await act(async () => vi.advanceTimersByTime(59000));
    expect(fake.callsOf('GetPerformance').slice(2)).toEqual([[4, '7d']]);
    await act(async () => vi.advanceTimersByTime(1000));
    expect(fake.callsOf('GetPerformance')).toHaveLength(4);
    const buttons = screen.getAllByRole('button').map((b) => b.textContent);
    expect(buttons).toEqual(['1h', '24h', '7d']);
    fake.unmount();
    await act(async () => vi.advanceTimersByTime(120000));
    expect(fake.callsOf('GetPerformance')).toHaveLength(4);
  });
});
