import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { installBridge } from '../test/fakeBridge.js';
import { ToastProvider } from './Toast.jsx';
import FirewallOffer from './FirewallOffer.jsx';

const status = (state) => ({ supported: true, mode: 'ask', state, ruleName: 'Mavol - Rusty', ports: null, portsText: 'UDP 28015-28016', message: '' });

function renderOffer(handlers) {
  const fake = installBridge(handlers);
  render(
    <ToastProvider>
      <FirewallOffer />
    </ToastProvider>,
  );
  act(() => fake.emit('firewall:offer', { serverId: 5, status: status('missing') }));
  return fake;
}

describe('firewall offer', () => {
  it('names the rule and ports, adds the rule and says what is allowed', async () => {
    let release;
    const fake = renderOffer({ AddFirewallRules: () => new Promise((r) => { release = () => r(status('open')); }) });
    expect(screen.getByRole('dialog', { name: 'Let players through Windows Firewall?' })).toBeTruthy();
    expect(screen.getByText(/Mavol - Rusty.*UDP 28015-28016/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add firewall rule' }));
    expect(await screen.findByRole('button', { name: 'Waiting for Windows…' })).toBeTruthy();
    release();
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Windows Firewall now allows UDP 28015-28016.'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf('AddFirewallRules')).toEqual([[5]]);
  });

  it("don't ask again declines; not now only closes", async () => {
    const fake = renderOffer({ DeclineFirewall: null });
    fireEvent.click(screen.getByRole('button', { name: "Don't ask again" }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(fake.callsOf('DeclineFirewall')).toEqual([[5]]);
    act(() => fake.emit('firewall:offer', { serverId: 6, status: status('missing') }));
    fireEvent.click(screen.getByRole('button', { name: 'Not now' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf('DeclineFirewall')).toEqual([[5]]);
  });
});
