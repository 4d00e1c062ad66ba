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

  it.each(['0', '70000', 'abc', ''])('refuses SMTP port %j with a message', async (port) => {
    const fake = renderCard();
    await waitFor(() => expect(input('SMTP password').value).toBe(SECRET_MASK));
    type('SMTP port', port);
    click('Save');
    expect((await screen.findByRole('alert')).textContent).toBe('SMTP port must be a whole number from 1 to 65535.');
    expect(fake.callsOf('SetNotifyConfig')).toEqual([]);
  });
});
