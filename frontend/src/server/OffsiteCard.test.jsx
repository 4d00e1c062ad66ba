import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { SECRET_MASK } from '../format.js';
import { installBridge } from '../test/fakeBridge.js';
import BackupsTab from './BackupsTab.jsx';
import OffsiteCard, { OFFSITE_POLL_MS, OFFSITE_WAIT_MS } from './OffsiteCard.jsx';

const S3 = {
  kind: 's3', endpoint: '', region: 'auto', bucket: 'bkt', accessKey: 'AK', secretKey: SECRET_MASK,
  host: '', port: 0, user: '', password: '', hostKey: '', prefix: 'mavol', keep: 3,
};

function renderCard(handlers) {
  const fake = installBridge(handlers);
  render(
    <ToastProvider>
      <OffsiteCard serverId={5} />
    </ToastProvider>,
  );
  return fake;
}

const click = (name) => fireEvent.click(screen.getByRole('button', { name }));

describe('offsite card', () => {
  it('shows the kind and the last outcome, and saves the form with the mask as it came', async () => {
    let cfg = S3;
    const fake = renderCard({
      GetOffsiteConfig: () => cfg,
      GetOffsiteStatus: { at: 1, ok: false, message: 'Offsite backup failed: storage error 403', serverId: 5 },
      SetOffsiteConfig: (c) => {
        cfg = c;
        return null;
      },
    });
    expect(await screen.findByText('Offsite copies · S3-compatible')).toBeTruthy();
    expect(screen.getByText('✕ Offsite backup failed: storage error 403').className).toContain('bad-text');
    click('Configure');
    expect(screen.getByLabelText('Secret access key').value).toBe(SECRET_MASK);
    expect(screen.getByText('Credentials are encrypted on this PC and never shown again.')).toBeTruthy();
    click('Save');
    expect(await screen.findByText('Offsite backups on — every new backup is copied offsite.')).toBeTruthy();
    expect(fake.callsOf('SetOffsiteConfig')).toEqual([[S3]]);

    fireEvent.change(screen.getByLabelText('Type'), { target: { value: '' } });
    click('Save');
    expect(await screen.findByText('Offsite backups off.')).toBeTruthy();
    expect(await screen.findByText('Offsite copies · off')).toBeTruthy();
    // The outcome of a copy made while they were on goes with them.
    expect(screen.queryByText('✕ Offsite backup failed: storage error 403')).toBeNull();
    click('Close');
    expect(screen.queryByLabelText('Type')).toBeNull();
  });

  it.each([
    ['this server', 5, true],
    ['another server', 6, false],
    ['no server recorded', undefined, false],
  ])('shows the last outcome of a copy of %s: %s', async (_, serverId, shown) => {
    renderCard({ GetOffsiteConfig: S3, GetOffsiteStatus: { at: 1, ok: false, message: 'Offsite backup failed: timeout', serverId } });
    expect(await screen.findByText('Offsite copies · S3-compatible')).toBeTruthy();
    await act(async () => {});
    expect(Boolean(screen.queryByText('✕ Offsite backup failed: timeout'))).toBe(shown);
  });

  it('tests an SFTP form and shows the server key', async () => {
    let finish;
    const fake = renderCard({
      GetOffsiteConfig: { ...S3, kind: '', secretKey: '' },
      GetOffsiteStatus: { at: 0, ok: false, message: '' },
      TestOffsite: () =>
        new Promise((resolve) => {
          finish = resolve;
        }),
    });
    expect(await screen.findByText('Offsite copies · off')).toBeTruthy();
    click('Configure');
    fireEvent.change(screen.getByLabelText('Type'), { target: { value: 'sftp' } });
    fireEvent.change(screen.getByLabelText('Host'), { target: { value: 'nas.local' } });
    fireEvent.change(screen.getByLabelText('Port'), { target: { value: '2222' } });
    fireEvent.change(screen.getByLabelText('Username'), { target: { value: 'u' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    click('Test');
    expect(await screen.findByRole('button', { name: 'Testing…' })).toHaveProperty('disabled', true);
    finish('SHA256:abc');
    expect(await screen.findByText('Connected. Server key SHA256:abc')).toBeTruthy();
    const [[sent]] = fake.callsOf('TestOffsite');
    expect(sent).toMatchObject({ kind: 'sftp', host: 'nas.local', port: 2222, user: 'u', password: 'pw', keep: 3 });
    await waitFor(() => expect(screen.getByRole('button', { name: 'Test' })).toBeTruthy());
  });

  const badPort = 'Port must be a whole number from 1 to 65535.';
  const badKeep = 'Keep newest must be a whole number, 0 or more.';
  it.each([
    ['sftp', 'Port', '0', badPort],
    ['sftp', 'Port', '65536', badPort],
    ['sftp', 'Port', '22x', badPort],
    ['sftp', 'Keep newest N per server (0 = all)', '-1', badKeep],
    ['s3', 'Keep newest N per server (0 = all)', '-1', badKeep],
    ['s3', 'Keep newest N per server (0 = all)', '2.5', badKeep],
    ['s3', 'Keep newest N per server (0 = all)', '', badKeep],
  ])('a %s form with %s %j is refused by Test and Save alike', async (kind, label, value, message) => {
    const fake = renderCard({
      GetOffsiteConfig: { ...S3, kind, host: 'nas.local', port: 2222 },
      GetOffsiteStatus: { at: 0, ok: false, message: '' },
      SetOffsiteConfig: null,
      TestOffsite: '',
    });
    await screen.findByText(kind === 's3' ? 'Offsite copies · S3-compatible' : 'Offsite copies · SFTP');
    click('Configure');
    fireEvent.change(screen.getByLabelText(label), { target: { value } });
    for (const button of ['Test', 'Save']) {
      click(button);
      expect((await screen.findByRole('alert')).textContent).toBe(message);
    }
    expect(fake.callsOf('TestOffsite')).toEqual([]);
    expect(fake.callsOf('SetOffsiteConfig')).toEqual([]);
  });

  it('a blank SFTP port is the default one and saves', async () => {
    const fake = renderCard({
      GetOffsiteConfig: { ...S3, kind: 'sftp', host: 'nas.local', user: 'u', password: SECRET_MASK, port: 0 },
      GetOffsiteStatus: { at: 0, ok: false, message: '' },
      SetOffsiteConfig: null,
    });
    await screen.findByText('Offsite copies · SFTP');
    click('Configure');
    expect(screen.getByLabelText('Port').value).toBe('');
    click('Save');
    expect(await screen.findByText('Offsite backups on — every new backup is copied offsite.')).toBeTruthy();
    expect(fake.callsOf('SetOffsiteConfig')[0][0]).toMatchObject({ kind: 'sftp', port: 0, keep: 3 });
  });
});

describe('offsite card after a backup made on the tab', () => {
  afterEach(() => vi.useRealTimers());

  const uploaded = { at: 100, ok: true, message: 'Offsite copy uploaded: mavol/5-old.zip', serverId: 5 };
  const failed = { at: 160, ok: false, message: 'Offsite backup failed: storage error 403', serverId: 5 };

  function renderTab(cfg, status) {
    vi.useFakeTimers();
    const fake = installBridge({
      GetOffsiteConfig: cfg,
      GetOffsiteStatus: () => status(),
      GetBackups: null,
      CreateBackup: { id: 1, serverId: 5, filename: '5-new.zip', sizeBytes: 10, createdAt: new Date().toISOString() },
    });
    const view = render(
      <ToastProvider>
        <BackupsTab server={{ id: 5, status: 'running' }} />
      </ToastProvider>,
    );
    return { fake, view, statusCalls: () => fake.callsOf('GetOffsiteStatus').length };
  }
  const wait = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));
  async function backUp() {
    await wait(0);
    click('Create backup');
    await wait(0);
    expect(screen.getByText('Backup created.')).toBeTruthy();
  }

  it('re-reads the status until the outcome of the copy shows, then stops', async () => {
    let status = uploaded;
    const { statusCalls } = renderTab(S3, () => status);
    await backUp();
    expect(screen.getByText('✓ Offsite copy uploaded: mavol/5-old.zip')).toBeTruthy();
    await wait(OFFSITE_POLL_MS);
    expect(statusCalls()).toBe(2);
    status = failed;
    await wait(OFFSITE_POLL_MS);
    expect(screen.getByText('✕ Offsite backup failed: storage error 403')).toBeTruthy();
    await wait(10 * OFFSITE_POLL_MS);
    expect(statusCalls()).toBe(3);
  });

  it('gives up after the wait, and stops when the tab closes', async () => {
    const { statusCalls, view } = renderTab(S3, () => uploaded);
    await backUp();
    await wait(OFFSITE_WAIT_MS + 10 * OFFSITE_POLL_MS);
    expect(statusCalls()).toBe(1 + OFFSITE_WAIT_MS / OFFSITE_POLL_MS);

    await backUp();
    await wait(OFFSITE_POLL_MS);
    const calls = statusCalls();
    view.unmount();
    await wait(10 * OFFSITE_POLL_MS);
    expect(statusCalls()).toBe(calls);
  });

  it('reads nothing more while offsite copies are off', async () => {
    const { statusCalls } = renderTab({ ...S3, kind: '' }, () => uploaded);
    await backUp();
    await wait(10 * OFFSITE_POLL_MS);
    expect(statusCalls()).toBe(1);
  });
});
