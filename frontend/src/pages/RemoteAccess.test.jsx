import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import { AccountCard, RemoteAccessCard } from './RemoteAccess.jsx';
import { formatDate, formatDateTime } from '../format.js';

const phone = { id: 'p1', name: 'Pixel', created: 1700000000, lastSeen: 0 };
const view = (over = {}) => ({ enabled: true, connected: true, error: '', devices: [], appUrl: 'https://app.test', ...over });
const click = (name) => fireEvent.click(screen.getByRole('button', { name }));

function renderWith(Card, handlers) {
  const fake = installBridge(handlers);
  render(
    <ToastProvider>
      <Card />
    </ToastProvider>,
  );
  return fake;
}

describe('remote-access card', () => {
  afterEach(() => vi.useRealTimers());

  it('shows the status, pairs with a code and answers the approval', async () => {
    // The clock stands still (timers still run), so the countdown reads the same however slow the run.
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-12-16T12:00:00Z'));
    let current = view();
    const fake = renderWith(RemoteAccessCard, {
      GetRemoteAccess: () => current,
      StartRemotePairing: { code: '123456', exp: Math.floor(Date.now() / 1000) + 125, url: 'u', qr: 'data:image/png;base64,AA' },
      AnswerRemotePairing: () => (current = view({ devices: [phone] })),
    });
    expect(await screen.findByText('Status: Connected')).toBeTruthy();
    expect(screen.getByText('None yet.')).toBeTruthy();
    click('Pair a phone');
    expect(await screen.findByText('123456')).toBeTruthy();
    expect(screen.getByText("Scan with your phone's camera, or open app.test and enter:")).toBeTruthy();
    expect(screen.getByText('Expires in 2:05')).toBeTruthy();
    expect(screen.getByAltText('Pairing QR code').getAttribute('width')).toBe('180');

    act(() => fake.emit('remote:pair', { reqId: 'r1', name: 'Pixel', match: '0042', exp: 0 }));
    expect(await screen.findByText('Allow "Pixel" to use Mavol?')).toBeTruthy();
    expect(screen.getByText('0042')).toBeTruthy();
    click('Allow');
    expect(await screen.findByText('"Pixel" can now use Mavol from anywhere.')).toBeTruthy();
    expect(fake.callsOf('AnswerRemotePairing')).toEqual([['r1', true]]);
    expect(await screen.findByText('Pixel')).toBeTruthy();
    expect(screen.queryByText('123456')).toBeNull();
  });

  it('shows why it is not connected and hides pairing', async () => {
    renderWith(RemoteAccessCard, { GetRemoteAccess: view({ connected: false, error: 'relay unavailable (HTTP 503)' }) });
    expect(await screen.findByText('Status: Not connected (relay unavailable (HTTP 503))')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Pair a phone' })).toBeNull();
  });

  it('asks before removing a phone', async () => {
    const fake = renderWith(RemoteAccessCard, { GetRemoteAccess: view({ devices: [phone] }), RevokeRemoteDevice: view() });
    fireEvent.click(await screen.findByRole('button', { name: 'Remove' }));
    expect(screen.getByText('Remove "Pixel"? It loses access straight away.')).toBeTruthy();
    fireEvent.click(screen.getAllByRole('button', { name: 'Remove' }).at(-1));
    await waitFor(() => expect(fake.callsOf('RevokeRemoteDevice')).toEqual([['p1']]));
  });
});

describe('account card', () => {
  it('signs in through the browser and shows the linked account', async () => {
    const fake = renderWith(AccountCard, {
      GetAccount: { linked: false, panelUrl: 'https://panel.test', connected: true, pending: [] },
      SignInAccount: { url: 'https://panel.test/#link=x', exp: 0 },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Sign in to Mavol account' }));
    expect(await screen.findByText('Finish signing in in your browser.')).toBeTruthy();
    expect(screen.getByText("Browser didn't open? Go to https://panel.test/#link=x")).toBeTruthy();
    expect(fake.callsOf('SignInAccount')).toHaveLength(1);
  });

  it('opens a pending link approval at once', async () => {
    renderWith(AccountCard, {
      GetAccount: { linked: true, email: 'a@b.c', since: 1700000000, lastSeen: 0, panelUrl: 'https://panel.test', pending: [{ reqId: 'l1', email: 'z@b.c', match: '1234' }] },
    });
    expect(await screen.findByText('Signed in as a@b.c')).toBeTruthy();
    expect(await screen.findByText("Add this PC to z@b.c's Mavol account?")).toBeTruthy();
  });

  it.each([
    ['https://panel.test', true],
    ['http://127.0.0.1:8080/', true],
    ['javascript:alert(1)', false],
    ['', false],
  ])('links the panel %s for the system browser: %s', async (panelUrl, shown) => {
    renderWith(AccountCard, {
      GetAccount: { linked: true, email: 'a@b.c', since: 1700000000, lastSeen: 1700003600, panelUrl, pending: [] },
    });
    expect(await screen.findByText('Signed in as a@b.c')).toBeTruthy();
    expect(screen.getByText(`Since ${formatDate(1700000000)} · web panel last used ${formatDateTime(1700003600)}`)).toBeTruthy();
    const link = screen.queryByRole('link', { name: 'Open web panel' });
    expect(Boolean(link)).toBe(shown);
    if (shown) {
      expect(link.getAttribute('href')).toBe(panelUrl);
      expect(link.getAttribute('target')).toBe('_blank');
    }
  });
});
