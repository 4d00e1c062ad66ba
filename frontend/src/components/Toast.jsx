import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../format.js';

export const TOAST_MS = 3800;

const ToastContext = createContext({ ok() {}, error() {} });

export function useToast() {
  return useContext(ToastContext);
}

// One message at a time: a new one replaces the old and gets its own full display time.
export function ToastProvider({ children }) {
  const [toast, setToast] = useState(null);
  const seq = useRef(0);

  const show = useCallback((text, kind) => {
    seq.current += 1;
    setToast({ id: seq.current, text, kind });
  }, []);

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
        <div key={toast.id} className={`toast toast-${toast.kind}`} role={toast.kind === 'error' ? 'alert' : 'status'}>
          {toast.text}
        </div>
      )}
    </ToastContext.Provider>
  );
}
