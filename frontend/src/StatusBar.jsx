import { useEffect, useRef, useState } from 'react';
import { on } from './api.js';

export const STEP_OK_MS = 2500;
export const STEP_FAILED_MS = 9000;
const LINE_MAX = 90;

// One readable phrase for a line of installer output.
export function lineSummary(line) {
  const text = typeof line === 'string' ? line : '';
  const progress = /progress:\s*(\d+(?:\.\d+)?)/i.exec(text);
  if (progress) return `Downloading… ${Math.round(Number(progress[1]))}%`;
  const low = text.toLowerCase();
  if (low.includes('validating')) return 'Validating files…';
  if (low.includes('downloading')) return 'Downloading…';
  if (low.includes('verifying') || low.includes('preallocating')) return 'Verifying files…';
  const chars = Array.from(text.trim());
  return chars.length > LINE_MAX ? `${chars.slice(0, LINE_MAX).join('')}…` : chars.join('');
}

// The game-file update that runs before a server starts and the game-file install, one step per
// server: a running step stays until its end arrives, a finished one disappears after a while.
export default function StatusBar() {
  const [steps, setSteps] = useState(() => new Map());
  const timers = useRef(new Map());

  useEffect(() => {
    const pending = timers.current;
    const unschedule = (id) => {
      clearTimeout(pending.get(id));
      pending.delete(id);
    };
    const put = (id, step) => {
      unschedule(id);
      setSteps((m) => new Map(m).set(id, step));
      if (!step.running) {
        pending.set(
          id,
          setTimeout(
            () => {
              pending.delete(id);
              setSteps((m) => {
                const next = new Map(m);
                next.delete(id);
                return next;
              });
            },
            step.failed ? STEP_FAILED_MS : STEP_OK_MS,
          ),
        );
      }
    };
    const valid = (e) => e && e.serverId != null;
    const offs = [
      on('update:start', (e) => valid(e) && put(e.serverId, { label: 'Updating game files', detail: 'Preparing…', running: true })),
      on(
        'update:line',
        (e) => valid(e) && put(e.serverId, { label: 'Updating game files', detail: lineSummary(e.line), running: true }),
      ),
      on('update:done', (e) => {
        if (!valid(e)) return;
        put(
          e.serverId,
          e.ok
            ? { label: 'Up to date', detail: 'Starting server…', running: false }
            : { label: 'Update failed', detail: e.error || 'SteamCMD reported an error', running: false, failed: true },
        );
      }),
      on(
        'install:line',
        (e) => valid(e) && put(e.serverId, { label: 'Installing game files', detail: lineSummary(e.line), running: true }),
      ),
      on('install:done', (e) => {
        if (!valid(e)) return;
        put(
          e.serverId,
          e.ok
            ? { label: 'Install complete', detail: '', running: false }
            : { label: 'Install failed', detail: e.error || 'SteamCMD reported an error', running: false, failed: true },
        );
      }),
    ];
    return () => {
      offs.forEach((off) => off());
      pending.forEach((t) => clearTimeout(t));
      pending.clear();
    };
  }, []);

  if (steps.size === 0) return null;
  return (
    <div className="statusbar" aria-live="polite">
      {[...steps].map(([id, s]) => (
        <div key={id} className={`statusbar-step${s.failed ? ' failed' : ''}`}>
          {s.running && <span className="spinner" aria-hidden="true" />}
          <span className="statusbar-label">{s.label}</span>
          <span className="statusbar-detail">{s.detail}</span>
        </div>
      ))}
    </div>
  );
}
