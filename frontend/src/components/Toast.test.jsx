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
  const rectOf = (rect) => ({ ...rect, right: rect.left + rect.width, bottom: rect.top + rect.height });
  // A box, or a function of the element giving one.
  function place(selectorOrEl, rect) {
    boxes.set(selectorOrEl, typeof rect === 'function' ? (el) => rectOf(rect(el)) : rectOf(rect));
  }
  function fakeLayout() {
    return vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function box() {
      for (const [key, rect] of boxes) {
        if (key === this || (typeof key === 'string' && this.matches(key))) return typeof rect === 'function' ? rect(this) : rect;
      }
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

  // The top stack lies at 20 px unless told otherwise; jsdom's window is 768 high.
  const HEAD = [
    ['.page-head h1', { left: 248, top: 26, width: 700, height: 28 }],
    ['.page-head .sub', { left: 248, top: 58, width: 700, height: 18 }],
    ['.banner-title', { left: 248, top: 96, width: 700, height: 20 }],
    ['.banner-line', { left: 248, top: 118, width: 700, height: 18 }],
    ['[role=tablist]', { left: 248, top: 150, width: 700, height: 36 }],
  ];
  it.each([
    ['below the page title, its banners and its tabs', HEAD, false, '194px'],
    ['where it was with nothing under it', HEAD.map(([k, r]) => [k, { ...r, left: 0, width: 200 }]), false, ''],
    ['where it was when below them is off the window', [...HEAD, ['.banner-line', { left: 248, top: 118, width: 700, height: 640 }]], false, ''],
    ["below a dialog's title, over the page's", [...HEAD, ['.modal-title', { left: 300, top: 40, width: 400, height: 22 }]], true, '70px'],
  ])('at the top, keeps %s', (_, layout, inDialog, top) => {
    fakeLayout();
    render(
      <ToastProvider>
        <header className="page-head">
          <div>
            <h1>Long-Haul Frontier Outpost</h1>
            <p className="sub">Valheim · port 2456</p>
          </div>
        </header>
        <div className="banner">
          <div className="banner-title">This server runs in another Mavol window.</div>
          <div className="banner-line">Its console, Stop and Restart are in that window.</div>
        </div>
        <div role="tablist" />
        <div role={inDialog ? 'dialog' : undefined}>
          {inDialog && <h2 className="modal-title">Import</h2>}
          <Buttons />
        </div>
      </ToastProvider>,
    );
    for (const [key, rect] of layout) place(key, rect);
    place('.toast', { left: 604, top: 708, width: 400, height: 40 });
    place('.toasts.toasts-top', (el) => ({ left: 312, top: el.style.top ? parseFloat(el.style.top) : 20, width: 400, height: 40 }));
    // Under the corner, and in a dialog under the bottom left too.
    place(screen.getByText('fail'), { left: 100, top: 720, width: 880, height: 30 });
    fireEvent.click(screen.getByText('fail'));
    const stack = screen.getByRole('alert').parentElement;
    expect(stack.className).toBe('toasts toasts-top');
    expect(stack.style.top).toBe(top);
  });

  // A dialog that opens with fields side by side: the message keeps clear of each of them, not
  // only of the first, which here lies beside it.
  it("at the top, keeps below a dialog's first row of fields", () => {
    fakeLayout();
    render(
      <ToastProvider>
        <div role="dialog">
          <h2 className="modal-title">Add game</h2>
          {['Name', 'Icon', 'Slug'].map((f) => (
            <label key={f} className="field" data-f={f}>
              <span>{f}</span>
              <input />
            </label>
          ))}
          <label className="field" data-f="Launch">
            <span>Launch</span>
            <input />
          </label>
          <Buttons />
        </div>
      </ToastProvider>,
    );
    place('.modal-title', { left: 40, top: 40, width: 900, height: 22 });
    place('[data-f=Name]', { left: 40, top: 70, width: 250, height: 50 });
    place('[data-f=Icon]', { left: 300, top: 70, width: 250, height: 50 });
    place('[data-f=Slug]', { left: 560, top: 70, width: 250, height: 50 });
    place('[data-f=Launch]', { left: 40, top: 300, width: 250, height: 50 });
    place('.toast', { left: 604, top: 708, width: 400, height: 40 });
    place('.toasts.toasts-top', (el) => ({ left: 312, top: el.style.top ? parseFloat(el.style.top) : 20, width: 400, height: 40 }));
    place(screen.getByText('fail'), { left: 100, top: 720, width: 880, height: 30 });
    fireEvent.click(screen.getByText('fail'));
    expect(screen.getByRole('alert').parentElement.style.top).toBe('128px');
  });
});
