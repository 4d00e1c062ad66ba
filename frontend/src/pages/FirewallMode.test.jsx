import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import FirewallModeCard from './FirewallMode.jsx';

function renderCard(handlers) {
  const fake = installBridge(handlers);
  render(
    <ToastProvider>
      <FirewallModeCard />
    </ToastProvider>,
  );
  return fake;
}

describe('firewall mode card', () => {
  it('shows ask by default, saves a choice at once, and goes back on failure', async () => {
    const fake = renderCard({
      GetFirewallSupported: true,
      GetFirewallMode: () => Promise.reject(new Error('sign in')),
      SetFirewallMode: (m) => (m === 'off' ? Promise.reject(new Error('administrator access required')) : null),
    });
    const ask = await screen.findByLabelText('Ask me when I create or start a server (recommended)');
    expect(ask.checked).toBe(true);
    expect(screen.getByText('Windows Firewall')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Add rules automatically'));
    expect(await screen.findByText('Firewall setting saved.')).toBeTruthy();
    expect(fake.callsOf('SetFirewallMode')).toEqual([['auto']]);
    fireEvent.click(screen.getByLabelText('Never change the firewall'));
    expect(await screen.findByText('administrator access required')).toBeTruthy();
    expect(screen.getByLabelText('Add rules automatically').checked).toBe(true);
  });

  // Where the firewall is not managed (Linux), or that can't be told, no mode would do anything.
  it.each([
    ['not managed', { GetFirewallSupported: false }],
    ['unknown', { GetFirewallSupported: () => Promise.reject(new Error('sign in to continue')) }],
  ])('offers no modes when the firewall is %s, and says what Mavol does instead', async (_, handlers) => {
    const fake = renderCard({ GetFirewallMode: 'auto', SetFirewallMode: null, ...handlers });
    expect(await screen.findByText(/Mavol doesn't change the firewall on Linux\./)).toBeTruthy();
    expect(screen.getByText(/Activity lists the ufw allow commands that open its ports/)).toBeTruthy();
    expect(screen.queryByRole('radio')).toBeNull();
    expect(screen.queryByText('Windows Firewall')).toBeNull();
    expect(fake.callsOf('SetFirewallMode')).toEqual([]);
  });
});
