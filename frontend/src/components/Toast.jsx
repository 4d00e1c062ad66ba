import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../format.js';

export const TOAST_MS = 3800;

const ToastContext = createContext({ ok() {}, error() {} });

export function useToast() {
  return useContext(ToastContext);
}

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// One message at a time: a new one replaces the old and gets its own full display time. It sits at
// the bottom right, or at the top centre when there it would cover the control just pressed, which
// is often the one that caused it and may be pressed again.
export function ToastProvider({ children }) {
  const [toast, setToast] = useState(null);
  const seq = useRef(0);
  const pressed = useRef(null);
  const box = useRef(null);

  const show = useCallback((text, kind) => {
    seq.current += 1;
    setToast({ id: seq.current, text, kind, top: false });
  }, []);

  useEffect(() => {
    // Capturing, so that a control that goes away on its own click is still seen; Enter and Space
    // on a control click it too.
    const remember = (e) => {
      pressed.current = e.target instanceof Element ? e.target.closest('button, a, input, select, textarea, label') : null;
    };
    document.addEventListener('click', remember, true);
    return () => document.removeEventListener('click', remember, true);
  }, []);

  useLayoutEffect(() => {
    const control = pressed.current;
    if (!toast || toast.top || !box.current || !control?.isConnected) return;
    if (overlaps(box.current.getBoundingClientRect(), control.getBoundingClientRect()))
      setToast((t) => (t && t.id === toast.id ? { ...t, top: true } : t));
  }, [toast]);

  useEffect(() => {
    if (!toast) return undefined;
    const t = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(t);
  }, [toast]);

  const api = useMemo(
    () => ({
      ok: (text) => show(text, 'ok'),
      error: (err) => show(errorText(err), 'error'),
    }),
    [show],
  );

  return (
    <ToastContext.Provider value={api}>
      {children}
      {toast && (
        <div
          key={toast.id}
          ref={box}
          className={`toast toast-${toast.kind}${toast.top ? ' toast-top' : ''}`}
          role={toast.kind === 'error' ? 'alert' : 'status'}
        >
          {toast.text}
        </div>
      )}
    </ToastContext.Provider>
  );
}
