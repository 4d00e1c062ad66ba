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
  it('shows one message at a time, each for its full time', () => {
    vi.useFakeTimers();
    render(
      <ToastProvider>
        <Buttons />
      </ToastProvider>,
    );
    fireEvent.click(screen.getByText('ok'));
    expect(screen.getByRole('status').textContent).toBe('Saved.');

    act(() => vi.advanceTimersByTime(2000));
    fireEvent.click(screen.getByText('fail'));
    expect(screen.queryByRole('status')).toBeNull();
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('disk full');
    expect(alert.className).toContain('toast-error');

    // The replaced message's timer must not cut the new one short.
    act(() => vi.advanceTimersByTime(TOAST_MS - 1));
    expect(screen.getByRole('alert')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
