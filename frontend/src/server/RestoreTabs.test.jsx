import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import BackupsTab from './BackupsTab.jsx';
import { RESTORING_POLL_MS } from './RestoreList.jsx';
import SnapshotsTab from './SnapshotsTab.jsx';

const now = new Date().toISOString();
const hourAgo = new Date(Date.now() - 3600e3).toISOString();

function renderTab(Tab, handlers) {
  const fake = installBridge(handlers);
  render(
    <ToastProvider>
      <Tab server={{ id: 5, status: 'stopped' }} />
    </ToastProvider>,
  );
  return fake;
}

const click = (name) => fireEvent.click(screen.getByRole('button', { name }));

describe('backups tab', () => {
  it('creates a backup, showing the work and the toast, then lists it', async () => {
    let list = null;
    let finish;
    const fake = renderTab(BackupsTab, {
      GetBackups: () => list,
      CreateBackup: () =>
        new Promise((resolve) => {
          finish = resolve;
        }),
    });
    expect(await screen.findByText('No backups yet.')).toBeTruthy();
    click('Create backup');
    expect(await screen.findByRole('button', { name: 'Archiving…' })).toHaveProperty('disabled', true);
    list = [{ id: 1, serverId: 5, filename: '5-alpha-2024-03-09_140509.zip', sizeBytes: 2048, createdAt: hourAgo }];
    finish(list[0]);
    expect(await screen.findByText('Backup created.')).toBeTruthy();
    expect(await screen.findByText('5-alpha-2024-03-09_140509.zip')).toBeTruthy();
    expect(screen.getByText('2.0 KB')).toBeTruthy();
    expect(screen.getByText('1h ago')).toBeTruthy();
    expect(fake.callsOf('CreateBackup')).toEqual([[5]]);
  });

  it('restores only after Confirm, and Cancel asks nothing of the application', async () => {
    const fake = renderTab(BackupsTab, {
      GetBackups: [{ id: 9, serverId: 5, filename: 'b.zip', sizeBytes: 10, createdAt: now }],
      RestoreBackup: null,
      DeleteBackup: null,
    });
    await screen.findByText('Restore');
    click('Restore');
    expect(screen.getByText('overwrite server files?')).toBeTruthy();
    click('Cancel');
    expect(screen.queryByText('overwrite server files?')).toBeNull();
    click('Restore');
    click('Confirm');
    expect(await screen.findByText('Backup restored from archive.')).toBeTruthy();
    expect(fake.callsOf('RestoreBackup')).toEqual([[9]]);
  });

  it('shows a refused restore as an error', async () => {
    renderTab(BackupsTab, {
      GetBackups: [{ id: 9, serverId: 5, filename: 'b.zip', sizeBytes: 10, createdAt: now }],
      RestoreBackup: () => Promise.reject(new Error('stop the server before restoring a backup')),
    });
    await screen.findByText('Restore');
    click('Restore');
    click('Confirm');
    expect((await screen.findByRole('alert')).textContent).toBe('stop the server before restoring a backup');
  });
});

describe('snapshots tab', () => {
  it('takes a snapshot with the trimmed label and rolls back after Confirm', async () => {
    let list = null;
    const fake = renderTab(SnapshotsTab, {
      GetSnapshots: () => list,
      CreateSnapshot: (id, label) => {
        list = [{ id: 3, serverId: id, label: label || 'Snapshot', path: '/x', sizeBytes: 0, createdAt: now }];
        return list[0];
      },
      RestoreSnapshot: null,
    });
    expect(await screen.findByText('No snapshots yet.')).toBeTruthy();
    expect(screen.getByText('Quick rollback points — the last 12 are kept. For full archives use Backups.')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Snapshot label (optional)'), { target: { value: '  before the patch ' } });
    click('Take snapshot');
    expect(await screen.findByText('Snapshot captured.')).toBeTruthy();
    expect(fake.callsOf('CreateSnapshot')).toEqual([[5, 'before the patch']]);
    expect(await screen.findByText('before the patch')).toBeTruthy();
    expect(screen.getByPlaceholderText('Snapshot label (optional)').value).toBe('');

    click('Rollback');
    expect(screen.getByText('overwrite server files?')).toBeTruthy();
    click('Confirm');
    expect(await screen.findByText('Rolled back to snapshot.')).toBeTruthy();
    expect(fake.callsOf('RestoreSnapshot')).toEqual([[3]]);
  });
});

describe.each([
  ['backup', BackupsTab, 'GetBackups', 'RestoreBackup', { id: 9, serverId: 5, filename: 'b.zip', sizeBytes: 10, createdAt: now }, 'Restore', 'Restoring…', 'Create backup'],
  ['snapshot', SnapshotsTab, 'GetSnapshots', 'RestoreSnapshot', { id: 4, serverId: 5, label: 'before', path: '/x', sizeBytes: 0, createdAt: now }, 'Rollback', 'Rolling back…', 'Take snapshot'],
])('restoring a %s', (noun, Tab, list, restore, item, label, working, make) => {
  it(`reads "${working}" while it runs, with the other actions and "${make}" held`, async () => {
    const other = { ...item, id: item.id + 1, filename: 'c.zip', label: 'after' };
    let finish;
    renderTab(Tab, {
      [list]: [item, other],
      [restore]: () =>
        new Promise((resolve) => {
          finish = resolve;
        }),
    });
    fireEvent.click((await screen.findAllByRole('button', { name: label }))[0]);
    click('Confirm');
    expect(await screen.findByRole('button', { name: working })).toHaveProperty('disabled', true);
    expect(screen.queryByText('overwrite server files?')).toBeNull();
    expect(screen.getByRole('button', { name: label })).toHaveProperty('disabled', true);
    for (const b of screen.getAllByRole('button', { name: /^Delete / })) expect(b.disabled).toBe(true);
    expect(screen.getByRole('button', { name: make })).toHaveProperty('disabled', true);
    finish(null);
    await waitFor(() => expect(screen.getAllByRole('button', { name: label })).toHaveLength(2));
    expect(screen.queryByRole('button', { name: working })).toBeNull();
    expect(screen.getByRole('button', { name: make })).toHaveProperty('disabled', false);
  });
});

describe.each([
  ['backup', BackupsTab, 'GetBackups', 'DeleteBackup', { id: 9, serverId: 5, filename: 'b.zip', sizeBytes: 10, createdAt: now }, 'b.zip', 'No backups yet.'],
  ['snapshot', SnapshotsTab, 'GetSnapshots', 'DeleteSnapshot', { id: 4, serverId: 5, label: 'before the patch', path: '/x', sizeBytes: 0, createdAt: now }, 'before the patch', 'No snapshots yet.'],
])('deleting a %s', (noun, Tab, list, remove, item, name, empty) => {
  it('asks first; Cancel deletes nothing, a refusal keeps the question, Delete removes it', async () => {
    let items = [item];
    let refuse = true;
    const fake = renderTab(Tab, {
      [list]: () => items,
      [remove]: () => {
        if (refuse) throw new Error('the file is in use');
        items = null;
        return null;
      },
    });
    const ask = async () => {
      fireEvent.click(await screen.findByRole('button', { name: `Delete ${name}` }));
      return screen.getByRole('dialog', { name: `Delete ${noun}` });
    };
    expect((await ask()).textContent).toContain(`Delete the ${noun} “${name}”? This can't be undone.`);
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf(remove)).toEqual([]);

    fireEvent.click(within(await ask()).getByRole('button', { name: `Delete ${noun}` }));
    expect((await screen.findByRole('alert')).textContent).toBe('the file is in use');
    expect(screen.getByRole('dialog')).toBeTruthy();

    refuse = false;
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: `Delete ${noun}` }));
    expect(await screen.findByText(empty)).toBeTruthy();
    expect(screen.getByText(`Deleted “${name}”.`)).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf(remove)).toEqual([[item.id], [item.id]]);
  });
});

describe.each([
  ['backup', BackupsTab, 'GetBackups', 'Restore', 'Restoring…', 'snapshot', 'Create backup'],
  ['snapshot', SnapshotsTab, 'GetSnapshots', 'Rollback', 'Rolling back…', 'backup', 'Take snapshot'],
])('a %s restore that runs as the tab opens', (kind, Tab, list, label, working, otherKind, make) => {
  afterEach(() => vi.useRealTimers());
  const rows = [9, 10].map((id) => ({ id, serverId: 5, filename: `${id}.zip`, label: `s${id}`, sizeBytes: 1, createdAt: now }));
  const wait = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));

  // The program answers `running` for the first `polls` questions, then null.
  function open(running, polls) {
    vi.useFakeTimers();
    let asked = 0;
    const fake = renderTab(Tab, {
      [list]: rows,
      GetRestoring: (id) => (id === 5 && asked++ < polls ? running : null),
      GetBackups: rows,
      GetOffsiteConfig: null,
      GetOffsiteStatus: null,
    });
    return () => fake.callsOf(list).length;
  }
  // The rows and the tab's own create.
  const held = () => {
    const rows = screen.getAllByRole('button').filter((b) => b.closest('li'));
    const create = screen.getByRole('button', { name: make }).disabled;
    if (rows.every((b) => b.disabled) && create) return true;
    if (rows.every((b) => !b.disabled) && !create) return false;
    throw new Error('the rows and the create disagree');
  };

  it('shows its row restoring and holds every row until it ends, then reads the list again', async () => {
    const listed = open({ kind, id: 10 }, 3);
    await wait(0);
    expect(screen.getByRole('button', { name: working })).toBeTruthy();
    expect(screen.getAllByRole('button', { name: label })).toHaveLength(1);
    expect(held()).toBe(true);
    await wait(RESTORING_POLL_MS);
    expect(held()).toBe(true);
    const before = listed();
    await wait(2 * RESTORING_POLL_MS);
    expect(screen.queryByRole('button', { name: working })).toBeNull();
    expect(held()).toBe(false);
    expect(listed()).toBe(before + 1);
    await wait(10 * RESTORING_POLL_MS);
    expect(listed()).toBe(before + 1);
  });

  it(`holds the rows, none shown restoring, while a ${otherKind} restore runs`, async () => {
    open({ kind: otherKind, id: 9 }, 1);
    await wait(0);
    expect(screen.queryByRole('button', { name: working })).toBeNull();
    expect(held()).toBe(true);
    await wait(RESTORING_POLL_MS);
    expect(held()).toBe(false);
  });
});
