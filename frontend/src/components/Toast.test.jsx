import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { TOAST_MS, ToastProvider, useToast } from './Toast.jsx';

function Buttons() {
  const toast = useToast();
  return (
    <>
      <button onClick={() => toast.ok('Saved.')}>ok</button>
      <button onClick={() => toast.error(new Error('disk full'))}>fail</button>
    </>
  );
}

afterEach(() => vi.useRealTimers());

describe('toast', () => {
  it('keeps each message its full time, whatever comes after it', () => {
    vi.useFakeTimers();
    render(
      <ToastProvider>
        <Buttons />
      </ToastProvider>,
    );
    // A refusal, then the success of the job that caused it 1.5 s later: both show.
    fireEvent.click(screen.getByText('fail'));
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('disk full');
    expect(alert.className).toContain('toast-error');
    act(() => vi.advanceTimersByTime(1500));
    fireEvent.click(screen.getByText('ok'));
    expect(screen.getByRole('status').textContent).toBe('Saved.');
    expect(screen.getByRole('alert')).toBe(alert);

    act(() => vi.advanceTimersByTime(TOAST_MS - 1500 - 1));
    expect(screen.getByRole('alert')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('status')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1500 - 1));
    expect(screen.getByRole('status')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('shows a repeated message once, for its full time from the repeat', () => {
    vi.useFakeTimers();
    render(
      <ToastProvider>
        <Buttons />
      </ToastProvider>,
    );
    fireEvent.click(screen.getByText('ok'));
    act(() => vi.advanceTimersByTime(2000));
    fireEvent.click(screen.getByText('ok'));
    expect(screen.getAllByRole('status')).toHaveLength(1);
    act(() => vi.advanceTimersByTime(TOAST_MS - 1));
    expect(screen.getByRole('status').textContent).toBe('Saved.');
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('status')).toBeNull();
  });

  // jsdom lays nothing out: each element gets the box it would have in the window.
  const boxes = new Map();
  function place(selectorOrEl, rect) {
    boxes.set(selectorOrEl, { ...rect, right: rect.left + rect.width, bottom: rect.top + rect.height });
  }
  function fakeLayout() {
    return vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function box() {
      for (const [key, rect] of boxes) if (key === this || (typeof key === 'string' && this.matches(key))) return rect;
      return { left: 0, top: 0, right: 0, bottom: 0, width: 0, height: 0 };
    });
  }
  afterEach(() => {
    boxes.clear();
    vi.restoreAllMocks();
  });

  // jsdom's window is 1024 wide; the toast at the bottom right with 20 px to spare.
  it.each([
    ['under the toast', { left: 900, top: 780, width: 80, height: 30 }, false, 'top'],
    ['beside the toast', { left: 100, top: 780, width: 80, height: 30 }, false, 'corner'],
    ['at the top', { left: 900, top: 10, width: 80, height: 30 }, false, 'corner'],
    ['under the toast, in a dialog', { left: 900, top: 780, width: 80, height: 30 }, true, 'left'],
    ['under the toast and the bottom left, in a dialog', { left: 100, top: 780, width: 880, height: 30 }, true, 'top'],
  ])('keeps clear of the button just pressed (%s)', (_, button, inDialog, at) => {
    fakeLayout();
    render(
      <ToastProvider>
        {inDialog ? (
          <div role="dialog">
            <Buttons />
          </div>
        ) : (
          <Buttons />
        )}
      </ToastProvider>,
    );
    place('.toast', { left: 604, top: 760, width: 400, height: 40 });
    place(screen.getByText('fail'), button);
    fireEvent.click(screen.getByText('fail'));
    const where = (el) => el.parentElement.className.replace(/^toasts ?(toasts-)?/, '') || 'corner';
    expect(where(screen.getByRole('alert'))).toBe(at);
    // The next message is placed afresh for the control pressed then.
    place(screen.getByText('ok'), { left: 20, top: 20, width: 80, height: 30 });
    fireEvent.click(screen.getByText('ok'));
    expect(where(screen.getByRole('status'))).toBe('corner');
    expect(where(screen.getByRole('alert'))).toBe(at);
  });

  it.each([
    ['a control kept clear under it', 'corner', 'top'],
    ["a dialog's text under the bottom left", 'left', 'top'],
  ])('moves off %s', (_, under, at) => {
    fakeLayout();
    render(
      <ToastProvider>
        <div role={under === 'left' ? 'dialog' : undefined}>
          <Buttons />
          <p>Moving 2 GB. This can take a while.</p>
          <button type="button" data-toast-clear>
            Send
          </button>
        </div>
      </ToastProvider>,
    );
    place('.toast', { left: 604, top: 760, width: 400, height: 40 });
    // The pressed control lies under the corner only when the dialog's text is what is tested.
    place(screen.getByText('fail'), under === 'left' ? { left: 900, top: 780, width: 80, height: 30 } : { left: 20, top: 20, width: 80, height: 30 });
    if (under === 'corner') place(screen.getByText('Send'), { left: 920, top: 740, width: 80, height: 40 });
    else place(screen.getByText(/This can take a while/), { left: 40, top: 770, width: 300, height: 20 });
    fireEvent.click(screen.getByText('fail'));
    expect(screen.getByRole('alert').parentElement.className).toBe(`toasts toasts-${at}`);
  });
});
