import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { GetServerConsole, SendServerCommand, on } from '../api.js';
import { useToast } from '../components/Toast.jsx';
import { clockTime, isActive } from '../format.js';

export const CONSOLE_LINES = 801;

const keep = (lines) => (lines.length > CONSOLE_LINES ? lines.slice(lines.length - CONSOLE_LINES) : lines);

// A stable key per line, so trimming the front does not redraw every kept line.
let seq = 0;
const tag = (line) => ({ ...line, key: ++seq });

export default function ConsoleTab({ server, elsewhere = false }) {
  const toast = useToast();
  const id = server.id;
  const running = isActive(server.status);
  const [lines, setLines] = useState([]);
  const [input, setInput] = useState('');
  const [sending, setSending] = useState(false);
  const box = useRef(null);

  useEffect(() => {
    let live = true;
    // Lines that arrive before the buffer has loaded are kept and added after it, unless the
    // loaded buffer already holds them.
    let early = [];
    let loading = 0; // the latest load; an older one that answers late is ignored
    const load = () => {
      const mine = ++loading;
      early = [];
      GetServerConsole(id)
        .then((list) => (Array.isArray(list) ? list : []), () => [])
        .then((list) => {
          if (!live || mine !== loading) return;
          const last = list.length ? Date.parse(list[list.length - 1].time) : -Infinity;
          const later = early.filter((l) => !(Date.parse(l.time) <= last));
          loading = 0;
          early = [];
          setLines(keep([...list, ...later]).map(tag));
        });
    };
    // The lines of one delivery are added at once, not one state update each.
    let arriving = [];
    const addArriving = () => {
      const add = arriving;
      arriving = [];
      if (live) setLines((l) => keep([...l, ...add.map(tag)]));
    };
    const offLine = on('server:console', (e) => {
      if (!e || e.serverId !== id || !e.line) return;
      if (loading) early.push(e.line);
      else if (arriving.push(e.line) === 1) queueMicrotask(addArriving);
    });
    // Under a flood the program drops lines on their way here and says so: the server still
    // holds them, so the console loads again.
    const offSkipped = on('server:consoleskipped', (e) => {
      if (e && e.serverId === id) load();
    });
    load();
    return () => {
      live = false;
      offLine();
      offSkipped();
    };
  }, [id]);

  useLayoutEffect(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [lines]);

  async function send(e) {
    e.preventDefault();
    // Sent as typed: blanks around a command may matter to the game; only a blank one is ignored.
    if (!input.trim() || sending) return;
    setSending(true);
    try {
      await SendServerCommand(id, input);
      setInput('');
    } catch (err) {
      toast.error(err);
    } finally {
      setSending(false);
    }
  }

  return (
    <div className="card console-card">
      <div className="console" ref={box} role="log" aria-label="Console">
        {lines.length === 0 ? (
          <div className="console-empty">
            {elsewhere
              ? 'This server runs in another Mavol window: its console is there.'
              : running
                ? 'Waiting for output…'
                : 'Server is not running.'}
          </div>
        ) : (
          lines.map((l) => (
            <div key={l.key} className={`console-line console-${l.kind}`}>
              <span className="console-time">{clockTime(l.time)}</span>
              <span className="console-text">{l.text}</span>
            </div>
          ))
        )}
      </div>
      <form className="console-input" onSubmit={send}>
        <input
          className="mono"
          aria-label="Command"
          value={input}
          onChange={(e) => setInput(e.target.value)}
          disabled={!running || elsewhere}
          placeholder={
            elsewhere ? 'Send commands in the window that runs it' : running ? 'Type a command and press Enter…' : 'Start the server to send commands'
          }
        />
        <button type="submit" className="btn" disabled={!running || elsewhere || sending} data-toast-clear>
          Send
        </button>
      </form>
    </div>
  );
}
