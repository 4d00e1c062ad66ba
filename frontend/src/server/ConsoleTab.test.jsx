import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import ConsoleTab, { CONSOLE_LINES } from './ConsoleTab.jsx';

const line = (text, t = 0) => ({ time: new Date(Date.UTC(2025, 0, 1, 12, 0, 0, t)).toISOString(), kind: 'out', text });

function renderTab(status, handlers) {
  const fake = installBridge({ GetServerConsole: [], SendServerCommand: null, ...handlers });
  render(
    <ToastProvider>
      <ConsoleTab server={{ id: 7, status }} />
    </ToastProvider>,
  );
  return fake;
}

const shown = () => [...document.querySelectorAll('.console-text')].map((e) => e.textContent);

describe('console lines', () => {
  it('adds only this server’s lines and keeps the newest 801', async () => {
    const fake = renderTab('running', { GetServerConsole: [line('boot 1', 1), line('boot 2', 2)] });
    await waitFor(() => expect(shown()).toEqual(['boot 1', 'boot 2']));
    await act(async () => {
      for (let i = 0; i < 900; i++) fake.emit('server:console', { serverId: 7, line: line(`l${i}`, 10 + i) });
      fake.emit('server:console', { serverId: 8, line: line('elsewhere', 999) });
    });
    const lines = shown();
    expect(lines).toHaveLength(CONSOLE_LINES);
    expect(lines[0]).toBe('l99');
    expect(lines.at(-1)).toBe('l899');
    expect(lines).not.toContain('elsewhere');
  });

  it('keeps a line that arrives before the buffer loads, once', async () => {
    let answer;
    const fake = renderTab('running', { GetServerConsole: () => new Promise((r) => (answer = r)) });
    act(() => {
      fake.emit('server:console', { serverId: 7, line: line('already buffered', 1) });
      fake.emit('server:console', { serverId: 7, line: line('new', 5) });
    });
    await act(async () => answer([line('already buffered', 1)]));
    expect(shown()).toEqual(['already buffered', 'new']);
  });

  it('loads the console again when the program skipped some of this server’s lines', async () => {
    const answers = [];
    const fake = renderTab('running', { GetServerConsole: () => new Promise((r) => answers.push(r)) });
    await act(async () => answers.shift()([line('a', 1)]));
    expect(shown()).toEqual(['a']);
    act(() => fake.emit('server:consoleskipped', { serverId: 8 }));
    expect(answers).toHaveLength(0);
    act(() => {
      fake.emit('server:consoleskipped', { serverId: 7 });
      fake.emit('server:consoleskipped', { serverId: 7 });
      fake.emit('server:console', { serverId: 7, line: line('d', 4) });
      fake.emit('server:console', { serverId: 7, line: line('e', 5) });
    });
    expect(answers).toHaveLength(2);
    // The first reload answers last and is ignored; lines that came meanwhile follow the buffer once.
    await act(async () => answers[1]([line('a', 1), line('b', 2), line('c', 3), line('d', 4)]));
    await act(async () => answers[0]([line('stale', 9)]));
    expect(shown()).toEqual(['a', 'b', 'c', 'd', 'e']);
    await act(async () => fake.emit('server:console', { serverId: 7, line: line('f', 6) }));
    expect(shown()).toEqual(['a', 'b', 'c', 'd', 'e', 'f']);
  });

  it('shows the idle texts and a disabled input while stopped', async () => {
    renderTab('stopped');
    expect(await screen.findByText('Server is not running.')).toBeTruthy();
    expect(screen.getByPlaceholderText('Start the server to send commands').disabled).toBe(true);
  });
});

describe('sending commands', () => {
  it('sends on Enter as typed, ignores blank input and clears the field after success', async () => {
    const fake = renderTab('running');
    const input = await screen.findByPlaceholderText('Type a command and press Enter…');
    for (const blank of ['', '   ', '\t \u00a0']) {
      fireEvent.change(input, { target: { value: blank } });
      fireEvent.submit(input);
    }
    expect(fake.callsOf('SendServerCommand')).toEqual([]);
    fireEvent.change(input, { target: { value: '  say hi ' } });
    fireEvent.submit(input);
    await waitFor(() => expect(input.value).toBe(''));
    expect(fake.callsOf('SendServerCommand')).toEqual([[7, '  say hi ']]);
  });

  it('keeps the text and shows the error when sending fails', async () => {
    renderTab('running', { SendServerCommand: () => Promise.reject(new Error('server has no console input')) });
    const input = await screen.findByLabelText('Command');
    fireEvent.change(input, { target: { value: 'stop' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    expect((await screen.findByRole('alert')).textContent).toBe('server has no console input');
    expect(input.value).toBe('stop');
  });
});
