import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { installBridge } from '../test/fakeBridge.js';
import { formatDateTime } from '../format.js';
import DataFolderBanner from './DataFolderBanner.jsx';
import { ToastProvider } from './Toast.jsx';

const RECORD = '4242-98765-6c1e2f4a-0b1c-4d2e-8f00-123456789abc-00ff00ff.n4026532001.m0123456789abcdef0123456789abcdef.x64_1234.copy';

describe('data folder banner', () => {
  it('says at once why this window does no work on its data folder', async () => {
    installBridge({
      DataFolderRefusal: 'another Mavol window uses this data folder. Close this window and work in the other one',
      DataFolderCopy: {},
    });
    render(<DataFolderBanner />);
    expect(await screen.findByText('This window does no work on its data folder.')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toContain(
      'Another Mavol window uses this data folder. Close this window and work in the other one.',
    );
    expect(screen.queryByRole('button', { name: 'Take over…' })).toBeNull();
  });

  it('shows nothing while the window works on it', async () => {
    const fake = installBridge({ DataFolderRefusal: '', DataFolderCopy: {} });
    render(<DataFolderBanner />);
    await Promise.resolve();
    expect(fake.callsOf('DataFolderRefusal')).toEqual([[]]);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  // Each kind of copy is named in the confirmation in words, never by its record's name: where it
  // runs, its process and since when, in local time. Confirmed, exactly that record is taken over,
  // and the banner then says what is left: another copy in the way, or to start Mavol again.
  const SINCE = '2023-11-14T22:13:20+00:00';
  const local = formatDateTime(SINCE);
  it.each([
    ['computer', 'box-2', SINCE, `the copy of Mavol on computer box-2 (process 4242, running since ${local})`],
    ['computer', '', undefined, 'the copy of Mavol on another computer (process 4242)'],
    ['sandboxed', '', SINCE, `the copy of Mavol in a sandbox on this computer (process 4242, running since ${local})`],
    ['here', '', undefined, 'the copy of Mavol on this computer (process 4242)'],
  ])('takes over from %s %s after a confirmation naming it', async (where, host, since, shown) => {
    let refusal = 'that copy uses this data folder';
    let copy = { record: RECORD, where, host, pid: 4242, since };
    const fake = installBridge({
      DataFolderRefusal: () => refusal,
      DataFolderCopy: () => copy,
      TakeOverDataFolder: () => {
        refusal = 'this window started beside another copy of Mavol and does no work on its data folder until Mavol is started again: close Mavol and start it again';
        copy = { takenOver: true };
        return null;
      },
    });
    render(
      <ToastProvider scope="s">
        <DataFolderBanner />
      </ToastProvider>,
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Take over…' }));
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain(`Take over this data folder from ${shown}?`);
    expect(dialog.textContent.replace(/\s/g, '')).not.toContain('00ff00ff');
    expect(fake.callsOf('TakeOverDataFolder')).toEqual([]);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Take over' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(fake.callsOf('TakeOverDataFolder')).toEqual([[RECORD]]);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('until Mavol is started again: close Mavol and start it again.'));
    expect(screen.queryByRole('button', { name: 'Take over…' })).toBeNull();
  });
});
