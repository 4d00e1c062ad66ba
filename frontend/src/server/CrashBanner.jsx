import { useEffect, useState } from 'react';
import { on } from '../api.js';
import { CancelCrashRestart, DismissCrash, GetCrashState } from '../api.js';
import { useToast } from '../components/Toast.jsx';
import { relativeTime } from '../format.js';

export const CRASH_TICK_MS = 1000;

// The countdown of a pending restart shows only while the server is down and the application
// still reports the restart as pending.
export function crashLine(state, status, countdown, now) {
  const parts = [relativeTime(state.last.at, now), state.last.reason].filter(Boolean);
  let text = parts.join(' · ');
  const counting = status !== 'running' && countdown != null && state.pending;
  if (counting) {
    const secs = Math.max(0, Math.ceil((countdown.until - now) / 1000));
    text += ` · restarting in ${secs}s (attempt ${countdown.attempt} of ${countdown.max})`;
  }
  return { text, counting };
}

function crashTitle(state, status) {
  if (state.crashLoop) return 'Crash loop: Mavol stopped restarting this server';
  return status === 'running' ? 'Recovered from a crash' : 'This server crashed';
}

export default function CrashBanner({ server, now = Date.now }) {
  const toast = useToast();
  const id = server.id;
  const [state, setState] = useState(null);
  const [countdown, setCountdown] = useState(null);
  const [showOutput, setShowOutput] = useState(false);
  const [, setTick] = useState(0);

  useEffect(() => {
    let live = true;
    const load = () => GetCrashState(id).then((s) => live && setState(s ?? null), () => {});
    load();
    const mine = (e) => e && e.serverId === id;
    const offs = [
      on('server:crash', (e) => mine(e) && load()),
      on('server:crashloop', (e) => {
        if (!mine(e)) return;
        setCountdown(null);
        load();
      }),
      on('server:crashrestart', (e) => {
        if (!mine(e)) return;
        if (e.failed) {
          toast.error(`Auto-restart failed: ${e.error ?? ''}`);
          return;
        }
        setCountdown({ attempt: e.attempt, max: e.max, until: now() + Number(e.delaySec || 0) * 1000 });
        load();
      }),
      on('server:status', (e) => {
        if (!mine(e) || e.status === 'stopped') return;
        setCountdown(null);
        // A start clears the crash loop and its history: the banner follows.
        if (e.status === 'starting' || e.status === 'running') load();
      }),
    ];
    return () => {
      live = false;
      offs.forEach((off) => off());
    };
  }, [id, now, toast]);

  const shown = Boolean(state?.last);
  useEffect(() => {
    if (!shown) return undefined;
    const t = setInterval(() => setTick((n) => n + 1), CRASH_TICK_MS);
    return () => clearInterval(t);
  }, [shown]);

  if (!shown) return null;

  const reload = () => GetCrashState(id).then((s) => setState(s ?? null), () => {});

  async function cancelRestart() {
    try {
      await CancelCrashRestart(id);
      setCountdown(null);
      reload();
    } catch (err) {
      toast.error(err);
    }
  }

  async function dismiss() {
    try {
      await DismissCrash(id);
      setShowOutput(false);
      reload();
    } catch (err) {
      toast.error(err);
    }
  }

  const { last } = state;
  const lines = Array.isArray(last.lastLines) ? last.lastLines : [];
  const { text, counting } = crashLine(state, server.status, countdown, now());
  const recovered = !state.crashLoop && server.status === 'running';
  const output = lines.join('\n') + (last.logFile ? `\n\nFull crash log: ${last.logFile}` : '');

  return (
    <div className={`banner ${recovered ? 'banner-warn' : 'banner-bad'}`} role="region" aria-label="Crash">
      <div className="banner-main">
        <div className="grow">
          <div className="banner-title">{crashTitle(state, server.status)}</div>
          <div className="banner-line">{text}</div>
        </div>
        <div className="row-actions">
          {counting && (
            <button type="button" className="btn btn-small" onClick={cancelRestart}>
              Cancel restart
            </button>
          )}
          {lines.length > 0 && (
            <button type="button" className="btn btn-small" onClick={() => setShowOutput((v) => !v)}>
              {showOutput ? 'Hide output' : 'Last output'}
            </button>
          )}
          <button type="button" className="btn btn-small btn-ghost" title="Hide this until the next crash" onClick={dismiss}>
            Dismiss
          </button>
        </div>
      </div>
      {showOutput && lines.length > 0 && <pre className="banner-output">{output}</pre>}
    </div>
  );
}
