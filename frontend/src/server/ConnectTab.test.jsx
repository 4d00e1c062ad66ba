import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { installBridge } from '../test/fakeBridge.js';
import { ToastProvider } from '../components/Toast.jsx';
import ConnectTab from './ConnectTab.jsx';

const fw = (state, extra = {}) => ({
  supported: true, mode: 'ask', state, ruleName: 'Mavol - Vikings', ports: [{ proto: 'UDP', port: 2456 }],
  portsText: 'UDP 2456-2458', message: `message ${state}`, ...extra,
});
const closedInfo = { publicIp: '', localIp: '192.168.1.20', port: 2456, upnpOk: false, message: '' };

function renderTab(handlers) {
  const fake = installBridge({ GetConnectInfo: closedInfo, GetFirewallStatus: fw('unsupported', { supported: false }), ...handlers });
  render(
    <ToastProvider>
      <ConnectTab server={{ id: 3 }} />
    </ToastProvider>,
  );
  return fake;
}

describe('connect tab firewall card', () => {
  it('is not shown where the firewall is not managed', async () => {
    renderTab({});
    expect(await screen.findByText('Mavol Connect')).toBeTruthy();
    await waitFor(() => expect(screen.getByText('192.168.1.20:2456')).toBeTruthy());
    expect(screen.queryByText('Windows Firewall')).toBeNull();
  });

  it.each([
    ['open', 'Allowed', 'Remove rule', 'RemoveFirewallRules'],
    ['partial', 'Needs update', 'Fix rule', 'AddFirewallRules'],
    ['missing', 'Not allowed', 'Allow through firewall', 'AddFirewallRules'],
    ['declined', 'Not allowed', 'Allow through firewall', 'AddFirewallRules'],
  ])('state %s: pill %s and %s', async (state, pill, button, op) => {
    const fake = renderTab({ GetFirewallStatus: fw(state), AddFirewallRules: fw('open'), RemoveFirewallRules: fw('declined') });
    expect(await screen.findByText(pill)).toBeTruthy();
    expect(screen.getByText(`message ${state}`)).toBeTruthy();
    expect(screen.getByText('Rule: Mavol - Vikings · UDP 2456-2458')).toBeTruthy();
    expect(screen.getByText('Windows asks for admin permission once. Saying no never stops the server.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: button }));
    await waitFor(() => expect(fake.callsOf(op)).toEqual([[3]]));
    expect(await screen.findByText(op === 'AddFirewallRules' ? 'Allowed' : 'Not allowed')).toBeTruthy();
  });

  it('waits for Windows while adding, and reloads the status after a failure', async () => {
    let release;
    const fake = renderTab({
      GetFirewallStatus: fw('missing'),
      AddFirewallRules: () => new Promise((_, reject) => { release = () => reject(new Error('declined here')); }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Allow through firewall' }));
    expect(await screen.findByRole('button', { name: 'Waiting for Windows…' })).toBeTruthy();
    release();
    expect(await screen.findByText('declined here')).toBeTruthy();
    await waitFor(() => expect(fake.callsOf('GetFirewallStatus').length).toBe(2));
  });

  it('follows firewall:status for this server only', async () => {
    const fake = renderTab({ GetFirewallStatus: fw('missing') });
    expect(await screen.findByText('Not allowed')).toBeTruthy();
    fake.emit('firewall:status', { serverId: 9, status: fw('open') });
    fake.emit('firewall:status', { serverId: 3, status: fw('open') });
    expect(await screen.findByText('Allowed')).toBeTruthy();
  });
});

describe('connect tab port forwarding', () => {
  it('opens the port, shows the returned view and message, closes it again', async () => {
    let open = false;
    const fake = renderTab({
      GetConnectInfo: () => ({ ...closedInfo, upnpOk: open }),
      OpenServerPort: () => {
        open = true;
        return { ...closedInfo, publicIp: '203.0.113.5', upnpOk: true, message: 'Port 2456 is now open on your router.' };
      },
      CloseServerPort: () => {
        open = false;
        return null;
      },
    });
    expect(await screen.findByText('Not open')).toBeTruthy();
    expect(await screen.findByText('not found')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open to internet' }));
    expect(await screen.findByText('Port open')).toBeTruthy();
    expect(screen.getByText('203.0.113.5:2456')).toBeTruthy();
    expect(screen.getByText('Port 2456 is now open on your router.').className).not.toContain('bad-text');
    fireEvent.click(screen.getByRole('button', { name: 'Close port' }));
    expect(await screen.findByText('Port closed.')).toBeTruthy();
    expect(await screen.findByText('Not open')).toBeTruthy();
    expect(fake.callsOf('CloseServerPort')).toEqual([[3]]);
    expect(fake.callsOf('GetConnectInfo').length).toBe(2);
  });

  it('shows a failed open as the message in the error colour and copies addresses', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    renderTab({ OpenServerPort: { ...closedInfo, message: 'no UPnP-enabled router found on the network' } });
    fireEvent.click(await screen.findByRole('button', { name: 'Open to internet' }));
    expect((await screen.findByText('no UPnP-enabled router found on the network')).className).toContain('bad-text');
    expect(screen.getByText('Not open')).toBeTruthy();
    expect(screen.getAllByRole('button', { name: 'Copy' }).length).toBe(1);  // the public address is not known
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    expect(await screen.findByText('Copied to clipboard.')).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith('192.168.1.20:2456');
  });
});

describe('connect tab address lookup', () => {
  const rowOf = (label) => screen.getByText(label).closest('.row');

  it('says a failed lookup could not find the address, and why, with Copy only beside known ones', async () => {
    let answer;
    renderTab({ GetConnectInfo: () => new Promise((resolve) => { answer = resolve; }) });
    // While the first lookup runs, both addresses are being looked for and nothing can be opened.
    expect(await screen.findAllByText('detecting…')).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Open to internet' }).disabled).toBe(true);
    expect(screen.queryByRole('button', { name: 'Copy' })).toBeNull();

    await act(async () => answer({ ...closedInfo, publicIpError: "couldn't connect to server" }));
    expect(within(rowOf('Friends connect to')).getByText('not found')).toBeTruthy();
    expect(within(rowOf('Friends connect to')).queryByRole('button', { name: 'Copy' })).toBeNull();
    expect(screen.getByText("Mavol couldn't find this PC's public address: couldn't connect to server")).toBeTruthy();
    expect(within(rowOf('On your LAN')).getByRole('button', { name: 'Copy' })).toBeTruthy();
    expect(screen.queryByText('detecting…')).toBeNull();
    expect(screen.getByRole('button', { name: 'Open to internet' }).disabled).toBe(false);
  });

  it.each([
    ['found', { publicIp: '203.0.113.5', localIp: '192.168.1.20' }, ['203.0.113.5:2456', '192.168.1.20:2456'], 2],
    ['neither found', { publicIp: '', localIp: '' }, ['not found', '—'], 0],
  ])('addresses %s', async (_, addresses, texts, copies) => {
    renderTab({ GetConnectInfo: { ...closedInfo, ...addresses } });
    for (const t of texts) expect(await screen.findByText(t)).toBeTruthy();
    expect(screen.queryAllByRole('button', { name: 'Copy' })).toHaveLength(copies);
  });

  it('shows the open at work until the router answers, then the new lookup', async () => {
    let answer;
    renderTab({
      GetConnectInfo: { ...closedInfo, publicIpError: 'no route' },
      OpenServerPort: () => new Promise((resolve) => { answer = resolve; }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Open to internet' }));
    expect(screen.getByRole('button', { name: 'Opening…' }).disabled).toBe(true);
    expect(screen.getByRole('status').textContent).toBe('Asking your router to forward port 2456 (TCP and UDP) to this PC…');
    expect(within(rowOf('Friends connect to')).getByText('detecting…')).toBeTruthy();
    expect(screen.queryByText(/couldn't find this PC's public address/)).toBeNull();

    await act(async () => answer({ ...closedInfo, publicIpError: 'timed out', message: 'no UPnP-enabled router found on the network' }));
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.getByText("Mavol couldn't find this PC's public address: timed out")).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Open to internet' }).disabled).toBe(false);
  });
});
