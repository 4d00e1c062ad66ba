import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import FilesTab from './FilesTab.jsx';

const tree = {
  '': [
    { name: 'logs', isDir: true, size: 4096 },
    { name: 'server.ini', isDir: false, size: 2048 },
  ],
  logs: [{ name: 'old', isDir: true, size: 4096 }],
  'logs/old': [],
};

function renderTab(handlers = {}, features = { configEditor: true }) {
  const fake = installBridge({
    ListFiles: (id, path) => {
      if (!(path in tree)) throw new Error('path escapes the server directory');
      return tree[path];
    },
    ReadFile: { text: '[General\nname=x\n', binary: false },
    ...handlers,
  });
  render(
    <ToastProvider>
      <FilesTab server={{ id: 3, status: 'stopped' }} features={features} />
    </ToastProvider>,
  );
  return fake;
}

const click = (name) => fireEvent.click(screen.getByRole('button', { name }));

describe('folder crumbs', () => {
  it('walks into folders and back up to the root', async () => {
    const fake = renderTab();
    expect(await screen.findByText('2.0 KB')).toBeTruthy();
    expect(screen.queryByText('↑ up')).toBeNull();

    click(/logs/);
    fireEvent.click(await screen.findByRole('button', { name: /old/ }));
    expect(await screen.findByText('This folder is empty.')).toBeTruthy();
    expect(screen.getByText('/ logs/old')).toBeTruthy();

    click('↑ up');
    expect(await screen.findByText('/ logs')).toBeTruthy();
    click('server root');
    await screen.findByText('server.ini');
    expect(fake.callsOf('ListFiles').map((c) => c[1])).toEqual(['', 'logs', 'logs/old', 'logs', '']);
    expect(fake.callsOf('ListFiles').every((c) => c[0] === 3)).toBe(true);
  });

  it('shows a listing failure as text', async () => {
    renderTab({ ListFiles: () => Promise.reject(new Error('server has no directory')) });
    expect(await screen.findByText('server has no directory')).toBeTruthy();
  });
});

describe('file editor', () => {
  it('lists every issue after a refused save and offers Save anyway', async () => {
    const issues = [
      { line: 1, message: "section header is missing ']'", fatal: true },
      { line: 0, message: 'odd file', fatal: false },
    ];
    const fake = renderTab({
      SaveConfigFile: (id, path, text, force) =>
        force ? issues : Promise.reject(new Error("not saved: line 1: section header is missing ']'")),
      ValidateConfigFile: issues,
    });
    fireEvent.click(await screen.findByRole('button', { name: /server\.ini/ }));
    const text = await screen.findByLabelText('File content');
    expect(text.value).toBe('[General\nname=x\n');
    expect(fake.callsOf('ReadFile')).toEqual([[3, 'server.ini']]);
    expect(screen.queryByRole('button', { name: 'Save anyway' })).toBeNull();

    fireEvent.change(text, { target: { value: '[General\nname=y\n' } });
    click('Save');
    expect((await screen.findByRole('alert')).textContent).toBe("not saved: line 1: section header is missing ']'");
    expect(screen.getByText("Line 1: section header is missing ']'")).toBeTruthy();
    expect(screen.getByText('odd file (warning)')).toBeTruthy();

    click('Save anyway');
    expect(await screen.findByText('Saved with 2 warnings.')).toBeTruthy();
    expect(fake.callsOf('SaveConfigFile').map((c) => c[3])).toEqual([false, true]);
    await waitFor(() => expect(screen.queryByLabelText('File content')).toBeNull());
  });

  it('reports a clean check and a plain save', async () => {
    renderTab({ ValidateConfigFile: null, SaveConfigFile: null });
    fireEvent.click(await screen.findByRole('button', { name: /server\.ini/ }));
    const text = await screen.findByLabelText('File content');
    click('Check');
    expect(await screen.findByText('No problems found.')).toBeTruthy();
    fireEvent.change(text, { target: { value: 'name=y\n' } });
    click('Save');
    expect(await screen.findByText('File saved. Previous version kept — use Revert to undo.')).toBeTruthy();
  });

  it('shows no clean check beside a save refused for another cause', async () => {
    renderTab({ ValidateConfigFile: [], SaveConfigFile: () => Promise.reject(new Error('not saved: disk full')) });
    fireEvent.click(await screen.findByRole('button', { name: /server\.ini/ }));
    const text = await screen.findByLabelText('File content');
    click('Check');
    expect(await screen.findByText('No problems found.')).toBeTruthy();
    fireEvent.change(text, { target: { value: 'name=y\n' } });
    click('Save');
    expect((await screen.findByRole('alert')).textContent).toBe('not saved: disk full');
    expect(screen.queryByText('No problems found.')).toBeNull();
  });

  it('writes the text as it stands without the config checks', async () => {
    const fake = renderTab({ WriteFile: null }, {});
    fireEvent.click(await screen.findByRole('button', { name: /server\.ini/ }));
    const text = await screen.findByLabelText('File content');
    const save = screen.getByRole('button', { name: 'Save' });
    expect(save.disabled).toBe(true);
    fireEvent.change(text, { target: { value: 'name=y\n' } });
    expect(save.disabled).toBe(false);
    // Back to the text as opened: nothing to save again.
    fireEvent.change(text, { target: { value: '[General\nname=x\n' } });
    expect(save.disabled).toBe(true);
    fireEvent.change(text, { target: { value: 'name=y\n' } });
    expect(screen.queryByRole('button', { name: 'Check' })).toBeNull();
    click('Save');
    expect(await screen.findByText('File saved.')).toBeTruthy();
    expect(fake.callsOf('WriteFile')).toEqual([[3, 'server.ini', 'name=y\n']]);
  });

  it.each([[{}], [{ configEditor: true }]])('opens a file that is not text read-only, without Save (%j)', async (features) => {
    const fake = renderTab({ ReadFile: { text: 'MZ\ufffd\ufffd\u0000', binary: true }, WriteFile: null, SaveConfigFile: null }, features);
    fireEvent.click(await screen.findByRole('button', { name: /server\.ini/ }));
    const text = await screen.findByLabelText('File content');
    expect(text.readOnly).toBe(true);
    expect(screen.getByRole('note').textContent).toMatch(/isn't plain text, so it opens read-only/);
    // Nothing can be changed, so its only button closes the file.
    for (const name of ['Save', 'Save anyway', 'Check', 'Revert', 'Cancel']) expect(screen.queryByRole('button', { name })).toBeNull();
    expect(within(text.closest('.editor')).getAllByRole('button').map((b) => b.textContent)).toEqual(['Close']);
    click('Close');
    await screen.findByText('server.ini');
    expect(fake.callsOf('WriteFile')).toEqual([]);
    expect(fake.callsOf('SaveConfigFile')).toEqual([]);
  });

  it('reads the file back after a revert, which then has nothing to save', async () => {
    let stored = 'a=1\n';
    renderTab({ ReadFile: () => ({ text: stored, binary: false }), RevertConfigFile: () => void (stored = 'a=0\n') });
    fireEvent.click(await screen.findByRole('button', { name: /server\.ini/ }));
    const text = await screen.findByLabelText('File content');
    fireEvent.change(text, { target: { value: 'a=2\n' } });
    click('Revert');
    expect(await screen.findByText('Reverted to the previous version.')).toBeTruthy();
    expect(text.value).toBe('a=0\n');
    expect(screen.getByRole('button', { name: 'Save' }).disabled).toBe(true);
  });
});
