import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { SECRET_MASK } from '../format.js';
import { installBridge } from '../test/fakeBridge.js';
import Notifications from './Notifications.jsx';

const stored = {
  discordWebhook: '',
  smtpHost: 'smtp.example.org',
  smtpPort: 0,
  smtpUser: 'alerts',
  smtpPass: SECRET_MASK,
  smtpFrom: '',
  smtpTo: 'ana@example.org, bo@example.org',
};

function renderCard(handlers = {}) {
  const fake = installBridge({ GetNotifyConfig: stored, SetNotifyConfig: null, TestNotify: null, ...handlers });
  render(
    <ToastProvider>
      <Notifications />
    </ToastProvider>,
  );
  return fake;
}

const input = (label) => screen.getByLabelText(label);
const type = (label, value) => fireEvent.change(input(label), { target: { value } });
const click = (name) => fireEvent.click(screen.getByRole('button', { name }));

describe('notifications card', () => {
  it('saves the untouched mask, which keeps the stored password, and an unset port as 587', async () => {
    const fake = renderCard();
    await waitFor(() => expect(input('SMTP password').value).toBe(SECRET_MASK));
    expect(input('SMTP port').value).toBe('587');
    type('Discord webhook URL', 'https://discord.com/api/webhooks/1/abc');
    click('Save');
    expect(await screen.findByText('Notification settings saved.')).toBeTruthy();
    expect(fake.callsOf('SetNotifyConfig')).toEqual([[{ ...stored, discordWebhook: 'https://discord.com/api/webhooks/1/abc', smtpPort: 587 }]]);
  });

  it.each([
    ['SMTP host', 'mail.elsewhere.net'],
    ['SMTP port', '2525'],
    ['SMTP username', 'someone-else'],
  ])('drops the mask once the %s changes, so the password must be typed again', async (label, value) => {
    const fake = renderCard();
    await waitFor(() => expect(input('SMTP password').value).toBe(SECRET_MASK));
    type(label, value);
    expect(input('SMTP password').value).toBe('');
    click('Save');
    await waitFor(() => expect(fake.callsOf('SetNotifyConfig')).toHaveLength(1));
    expect(fake.callsOf('SetNotifyConfig')[0][0].smtpPass).toBe('');

    type('SMTP password', 'typed-again');
    type(label, `${value}0`);
    expect(input('SMTP password').value).toBe('typed-again');
  });

  it('sends a test and shows the channel’s error', async () => {
    const fake = renderCard({ TestNotify: () => Promise.reject(new Error('configure a Discord webhook or an SMTP server first')) });
    click('Send test');
    expect((await screen.findByRole('alert')).textContent).toBe('configure a Discord webhook or an SMTP server first');
    expect(fake.callsOf('TestNotify')).toEqual([[]]);
  });

  const badPort = 'SMTP port must be a whole number from 1 to 65535.';
  const badWebhook = 'The Discord webhook URL must be an https:// address.';
  it.each([
    ['SMTP port', '0', badPort],
    ['SMTP port', '70000', badPort],
    ['SMTP port', 'abc', badPort],
    ['SMTP port', '', badPort],
    ['Discord webhook URL', 'http://discord.com/api/webhooks/1/abc', badWebhook],
    ['Discord webhook URL', 'discord.com/api/webhooks/1/abc', badWebhook],
    ['Discord webhook URL', 'javascript:alert(1)', badWebhook],
    ['From address', 'alerts.example.org', 'The From address needs an @.'],
    ['Send alerts to', 'ana@example.org, bo.example.org', 'Every address under Send alerts to needs an @.'],
    ['Send alerts to', 'ana', 'Every address under Send alerts to needs an @.'],
  ])('refuses %s %j with a message and saves nothing', async (label, value, message) => {
    const fake = renderCard();
    await waitFor(() => expect(input('SMTP password').value).toBe(SECRET_MASK));
    type(label, value);
    click('Save');
    expect((await screen.findByRole('alert')).textContent).toBe(message);
    expect(fake.callsOf('SetNotifyConfig')).toEqual([]);
  });

  it('takes blank channels and a recipient list with a trailing comma', async () => {
    const fake = renderCard();
    await waitFor(() => expect(input('SMTP password').value).toBe(SECRET_MASK));
    type('Discord webhook URL', '   ');
    type('From address', '');
    type('Send alerts to', 'ana@example.org, ');
    click('Save');
    expect(await screen.findByText('Notification settings saved.')).toBeTruthy();
    expect(fake.callsOf('SetNotifyConfig')).toHaveLength(1);
  });
});
