import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import AutoUpdateCard, { footerText } from './AutoUpdateCard.jsx';
import { formatDate, formatDateTime, formatTimeOfDay } from '../format.js';

const OFF = { enabled: false, hour: 5, emptyOnly: true, lastDay: '', skipDay: '', nextCheck: '' };

function renderCard(handlers) {
  const fake = installBridge(handlers);
  render(
    <ToastProvider>
      <AutoUpdateCard serverId={7} gameId={40} />
    </ToastProvider>,
  );
  return fake;
}

describe('auto-update footer', () => {
  it('says when the next check is, or that it is off, then the stored days', () => {
    expect(footerText(OFF)).toBe('Auto-update is off.');
    expect(footerText({ ...OFF, lastDay: '2026-12-15', skipDay: '2026-12-16' })).toBe(
      `Auto-update is off. · Last checked: ${formatDate('2026-12-15')} · Postponed: ${formatDate('2026-12-16')}`,
    );
    const next = '2026-12-16T05:00:00+01:00';
    expect(footerText({ ...OFF, enabled: true, nextCheck: next })).toBe(`Next update check: ${formatDateTime(next)}`);
    expect(footerText({ ...OFF, enabled: true })).toBe('');
  });
});

describe('auto-update card', () => {
  it('saves the whole configuration on each change and reads it back', async () => {
    let stored = { ...OFF };
    const fake = renderCard({
      GetAutoUpdateConfig: () => stored,
      SetAutoUpdateConfig: (id, c) => {
        stored = { ...stored, enabled: c.enabled, hour: c.hour, emptyOnly: c.emptyOnly };
        return null;
      },
    });
    expect(await screen.findByText('Auto-update is off.')).toBeTruthy();
    expect(screen.getByLabelText('Daily at').disabled).toBe(true);
    const hours = [...screen.getByLabelText('Daily at').options];
    expect(hours.map((o) => [o.value, o.textContent])).toEqual(Array.from({ length: 24 }, (_, h) => [String(h), formatTimeOfDay(`${h}:00`)]));
    expect(screen.getByRole('button', { name: 'Postpone' }).disabled).toBe(true);
    expect(screen.getByText(/It never disconnects players/)).toBeTruthy();

    fireEvent.click(screen.getByLabelText('Auto-update'));
    await waitFor(() => expect(screen.getByLabelText('Daily at').disabled).toBe(false));
    fireEvent.change(screen.getByLabelText('Daily at'), { target: { value: '3' } });
    await waitFor(() => expect(screen.getByLabelText('Daily at').value).toBe('3'));
    fireEvent.click(screen.getByLabelText('Only when no players are online'));
    expect(await screen.findByText(/warns them in game/)).toBeTruthy();

    const sent = fake.callsOf('SetAutoUpdateConfig');
    expect(sent.map(([id]) => id)).toEqual([7, 7, 7]);
    expect(sent[0][1]).toEqual({ ...OFF, enabled: true });
    expect(sent[1][1]).toMatchObject({ enabled: true, hour: 3, emptyOnly: true });
    expect(sent[2][1]).toMatchObject({ enabled: true, hour: 3, emptyOnly: false });
    expect(fake.callsOf('GetAutoUpdateConfig').length).toBe(4);
  });

  it('postpones, checks now and shows refusals', async () => {
    const fake = renderCard({
      GetAutoUpdateConfig: { ...OFF, enabled: true, nextCheck: '2026-12-16T05:00:00Z' },
      PostponeAutoUpdate: { ...OFF, enabled: true, skipDay: '2026-12-16', nextCheck: '2026-12-17T05:00:00Z' },
      RunAutoUpdateNow: () => {
        throw new Error('an update check is already running for this server');
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Postpone' }));
    expect(await screen.findByText('Next update check postponed.')).toBeTruthy();
    expect(screen.getByText((t) => t.endsWith(` · Postponed: ${formatDate('2026-12-16')}`))).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Check now' }));
    expect(await screen.findByText('an update check is already running for this server')).toBeTruthy();
    expect(fake.callsOf('RunAutoUpdateNow')).toEqual([[7]]);
  });

  it('toasts the check that started', async () => {
    renderCard({ GetAutoUpdateConfig: OFF, RunAutoUpdateNow: null });
    fireEvent.click(await screen.findByRole('button', { name: 'Check now' }));
    expect(
      await screen.findByText('Checking for a game update — results appear in Activity and the console.'),
    ).toBeTruthy();
  });

  it.each([
    ['manual', false],
    ['steamcmd', true],
    ['direct', true],
  ])('for a game installed %s offers the switch: %s', async (installWay, offered) => {
    const fake = renderCard({
      GetAutoUpdateConfig: OFF,
      GetGame: (id) => ({ id, name: 'Hand Made', installWay }),
    });
    await waitFor(() => expect(fake.callsOf('GetGame')).toEqual([[40]]));
    const text = "Hand Made can't be updated automatically: Mavol has no installer for it.";
    if (offered) {
      expect(await screen.findByLabelText('Auto-update')).toBeTruthy();
      expect(screen.queryByText(text)).toBeNull();
    } else {
      expect(await screen.findByText(text)).toBeTruthy();
      expect(screen.queryByLabelText('Auto-update')).toBeNull();
      expect(screen.queryByRole('button', { name: 'Check now' })).toBeNull();
    }
  });
});

