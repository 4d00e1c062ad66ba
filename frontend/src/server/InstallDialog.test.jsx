import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { installBridge } from '../test/fakeBridge.js';
import InstallDialog, { INSTALL_LINES_KEPT } from './InstallDialog.jsx';

const logLines = () => [...document.querySelectorAll('.install-line')];

describe('install dialog', () => {
  it('shows this server’s lines, keeps the newest 601 and ends with ✓ Installed', async () => {
    const fake = installBridge({ InstallServerFiles: null });
    const onClose = vi.fn();
    render(<InstallDialog serverId={3} onClose={onClose} />);
    expect(logLines().map((l) => l.textContent)).toEqual(['Starting installer…']);
    expect(screen.getByRole('button', { name: 'Installing…' }).disabled).toBe(true);
    await act(async () => {});
    expect(fake.callsOf('InstallServerFiles')).toEqual([[3]]);

    act(() => {
      fake.emit('install:line', { serverId: 9, line: 'another server' });
      for (let i = 1; i <= 650; i++) fake.emit('install:line', { serverId: 3, line: `line ${i}` });
      fake.emit('install:line', { serverId: 3, line: 'ERROR! Timed out waiting' });
    });
    const shown = logLines();
    expect(shown).toHaveLength(INSTALL_LINES_KEPT);
    expect(shown[0].textContent).toBe('line 51');
    expect(shown.at(-1).className).toContain('install-error');
    expect(shown.at(-2).className).not.toContain('install-error');
    expect(screen.queryByText('another server')).toBeNull();

    act(() => fake.emit('install:done', { serverId: 3, ok: true, error: '' }));
    expect(screen.getByText('✓ Installed')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('ends failed with ✗ and the error, also when the call itself is refused', async () => {
    const fake = installBridge({ InstallServerFiles: null });
    const { unmount } = render(<InstallDialog serverId={3} onClose={() => {}} />);
    await act(async () => {});
    act(() => fake.emit('install:done', { serverId: 3, ok: false, error: 'exit status 8' }));
    expect(screen.getByText('✗ exit status 8')).toBeTruthy();
    unmount();

    installBridge({
      InstallServerFiles: () => {
        throw new Error('stop the server before installing files');
      },
    });
    render(<InstallDialog serverId={3} onClose={() => {}} />);
    await act(async () => {});
    const last = logLines().at(-1);
    expect(last.textContent).toBe('ERROR: stop the server before installing files');
    expect(last.className).toContain('install-error');
    expect(screen.getByText('✗ stop the server before installing files')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Close' }).disabled).toBe(false);
  });
});
