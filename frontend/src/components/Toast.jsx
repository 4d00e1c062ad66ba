import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../format.js';
import WrappedText from './WrappedText.jsx';

export const TOAST_MS = 3800;

const ToastContext = createContext({ ok() {}, error() {}, withdraw() {} });

export function useToast() {
  return useContext(ToastContext);
}

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const shown = (el) => {
  const r = el.getBoundingClientRect();
  return r.width > 0 || r.height > 0;
};

// What says where the user is, which messages at the top keep clear of: the page's title and
// sub-title, its tabs, the banners' titles and lines (the update bar's, another window's, a
// crash's); in a dialog, its own title and banners, the page being under it, its first row of
// fields and the one being typed in, which a dialog opens with and where its own refusals send
// the user.
const PAGE_NAMES = '.page-head h1, .page-head .sub, [role=tablist], .banner-title, .banner-line';
const DIALOG_NAMES = '.modal-title, .banner-title, .banner-line';
const FIELD = '.field, input, select, textarea';
function dialogFields(dialog) {
  const fields = [...dialog.querySelectorAll(FIELD)];
  const first = fields[0]?.getBoundingClientRect();
  // Side by side with the first: the fields that share its line.
  const beside = (f) => {
    const r = f.getBoundingClientRect();
    return r.top < first.bottom && first.top < r.bottom;
  };
  const row = first ? fields.filter(beside) : [];
  const active = dialog.contains(document.activeElement) ? document.activeElement : null;
  const typing = active?.matches('input, select, textarea') ? (active.closest('.field') ?? active) : null;
  return [...row, typing].filter(Boolean);
}
const GAP = 8;

// Messages stack, and each stays its full display time: one that comes later (a finished job's
// success, say) never cuts short one still showing (a refusal). A message the same as one showing
// takes its place with a fresh time. Messages sit at the bottom right, or elsewhere when there a
// message would cover the control pressed before it, which is often the one that caused it and
// may be pressed again: at the top centre, or, for a control in a dialog, at the bottom left,
// beside the dialog's buttons, since the top of a dialog holds its first fields. Controls marked
// `data-toast-clear` (a row's last control at the bottom right, like the console's Send) are kept
// clear as the pressed one is; so is a dialog's own text, which a message at the bottom left would
// cover in a dialog as wide as the window. Messages at the top move down past what names the page
// (PAGE_NAMES), as far as the window allows. A message that
// announces work under way can carry a tag, and is withdrawn by it once the work ends (it would
// say the work still runs beside how it ended). Messages belong to their `scope` (a sign-in): a new
// scope clears them, and one asked for in an earlier scope (work that ended after a sign-out) is
// not shown.
export function ToastProvider({ scope = null, children }) {
  const [toasts, setToasts] = useState([]);
  const [shownScope, setShownScope] = useState(scope);
  const currentScope = useRef(scope);
  if (shownScope !== scope) {
    setShownScope(scope);
    setToasts([]);
  }
  useLayoutEffect(() => {
    currentScope.current = scope;
  }, [scope]);
  const seq = useRef(0);
  const pressed = useRef(null);
  const boxes = useRef(new Map());
  const timers = useRef(new Map());
  const topStack = useRef(null);

  const show = useCallback((text, kind, tag, from) => {
    if (from !== currentScope.current) return;
    seq.current += 1;
    const toast = { id: seq.current, text, kind, tag, control: pressed.current, placed: false, at: 'corner' };
    setToasts((list) => [...list.filter((t) => t.text !== text || t.kind !== kind), toast]);
  }, []);
  const withdraw = useCallback((tag) => setToasts((list) => list.filter((t) => t.tag !== tag)), []);

  useEffect(() => {
    // Capturing, so that a control that goes away on its own click is still seen; Enter and Space
    // on a control click it too.
    const remember = (e) => {
      pressed.current = e.target instanceof Element ? e.target.closest('button, a, input, select, textarea, label') : null;
    };
    document.addEventListener('click', remember, true);
    return () => document.removeEventListener('click', remember, true);
  }, []);

  // Placed once, before it is painted.
  useLayoutEffect(() => {
    if (toasts.every((t) => t.placed)) return;
    const place = (t) => {
      const box = boxes.current.get(t.id);
      if (!box) return 'corner';
      const b = box.getBoundingClientRect();
      const pressed = t.control?.isConnected ? t.control : null;
      const kept = [...document.querySelectorAll('[data-toast-clear]')].filter(shown);
      if (pressed) kept.push(pressed);
      const covers = (r) => kept.some((el) => overlaps(r, el.getBoundingClientRect()));
      if (!covers(b)) return 'corner';
      const dialog = pressed?.closest('[role=dialog]');
      if (!dialog) return 'top';
      // The bottom left mirrors the corner's margins; it serves where it leaves the dialog's text.
      const left = { left: window.innerWidth - b.right, right: window.innerWidth - b.left, top: b.top, bottom: b.bottom };
      const text = [...dialog.querySelectorAll('p, li, label, .banner')].filter(shown);
      return !covers(left) && !text.some((el) => overlaps(left, el.getBoundingClientRect())) ? 'left' : 'top';
    };
    const at = new Map(toasts.filter((t) => !t.placed).map((t) => [t.id, place(t)]));
    setToasts((list) => list.map((t) => (t.placed ? t : { ...t, placed: true, at: at.get(t.id) })));
  }, [toasts]);

  // The top stack, whenever what it holds changes: from its place in the stylesheet, down past each
  // name and kept control it would cover. Where it would leave the window it stays where it was.
  useLayoutEffect(() => {
    const el = topStack.current;
    if (!el) return;
    el.style.top = '';
    const start = el.getBoundingClientRect();
    const dialog = document.querySelector('[role=dialog]');
    const names = [...(dialog ?? document).querySelectorAll(dialog ? DIALOG_NAMES : PAGE_NAMES), ...(dialog ? dialogFields(dialog) : [])];
    const pressed = toasts.filter((t) => t.at === 'top' && t.control?.isConnected).map((t) => t.control);
    const kept = [...names, ...document.querySelectorAll('[data-toast-clear]'), ...pressed].filter(shown).map((k) => k.getBoundingClientRect());
    let top = start.top;
    // Each step moves below one more of them, so as many steps as there are serve.
    for (let i = 0; i < kept.length; i++) {
      const at = { left: start.left, right: start.right, top, bottom: top + start.height };
      const under = kept.filter((k) => overlaps(at, k));
      if (under.length === 0) break;
      top = Math.max(...under.map((k) => k.bottom)) + GAP;
    }
    if (top !== start.top && top + start.height <= window.innerHeight - GAP) el.style.top = `${top}px`;
  }, [toasts]);

  useEffect(() => {
    const pending = timers.current;
    for (const t of toasts) {
      if (pending.has(t.id)) continue;
      const end = () => {
        pending.delete(t.id);
        setToasts((list) => list.filter((x) => x.id !== t.id));
      };
      pending.set(t.id, setTimeout(end, TOAST_MS));
    }
    for (const [id, timer] of pending) {
      if (toasts.some((t) => t.id === id)) continue;
      clearTimeout(timer);
      pending.delete(id);
    }
  }, [toasts]);
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach((timer) => clearTimeout(timer));
  }, []);

  const api = useMemo(
    () => ({
      ok: (text, tag) => show(text, 'ok', tag, scope),
      error: (err) => show(errorText(err), 'error', undefined, scope),
      withdraw,
    }),
    [show, withdraw, scope],
  );

  const stack = (at) => {
    const shown = toasts.filter((t) => t.at === at);
    if (!shown.length) return null;
    return (
      <div className={at === 'corner' ? 'toasts' : `toasts toasts-${at}`} ref={at === 'top' ? topStack : undefined}>
        {shown.map((t) => (
          <div
            key={t.id}
            ref={(el) => {
              if (el) boxes.current.set(t.id, el);
              else boxes.current.delete(t.id);
            }}
            className={`toast toast-${t.kind}`}
            role={t.kind === 'error' ? 'alert' : 'status'}
          >
            <WrappedText text={t.text} />
          </div>
        ))}
      </div>
    );
  };

  return (
    <ToastContext.Provider value={api}>
      {children}
      {stack('corner')}
      {stack('top')}
      {stack('left')}
    </ToastContext.Provider>
  );
}
