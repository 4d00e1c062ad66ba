import { useCallback, useEffect, useId, useState } from 'react';
import {
  CreateScheduledTask,
  DeleteScheduledTask,
  GetPlayerVisibility,
  GetScheduledTasks,
  UpdateScheduledTask,
} from '../api.js';
import ConfirmDialog from '../components/ConfirmDialog.jsx';
import { useToast } from '../components/Toast.jsx';
import { formatTimeOfDay, parseTimeOfDay, parseWhole } from '../format.js';
import AutoUpdateCard from './AutoUpdateCard.jsx';

const TYPES = [
  { value: 'restart', label: 'Restart', icon: '↻' },
  { value: 'announced_restart', label: 'Restart with countdown', icon: '◷' },
  { value: 'backup', label: 'Backup', icon: '▤' },
  { value: 'snapshot', label: 'Snapshot', icon: '◫' },
  { value: 'command', label: 'Command', icon: '>_' },
];

// Warnings further ahead than this are dropped by the countdown.
const COUNTDOWN_MAX = 120;
const DEFAULT_COUNTDOWN = [10, 5, 1];

// The minutes of a comma-separated list of warnings, or null when an entry is not a whole number
// from 1 to COUNTDOWN_MAX. A blank list warns nobody.
export function countdownList(text) {
  if (!text.trim()) return [];
  const minutes = text.split(',').map((s) => parseWhole(s, 1, COUNTDOWN_MAX));
  return minutes.includes(null) ? null : minutes;
}

// The warnings a countdown task's settings give, as the countdown reads them (missing means the
// default, minutes it can't use are dropped, furthest first); null when the settings don't read.
function countdownOf(payload) {
  let settings = {};
  try {
    if (payload?.trim()) settings = JSON.parse(payload);
  } catch {
    return null;
  }
  const list = settings?.countdown ?? DEFAULT_COUNTDOWN;
  if (!Array.isArray(list) || !list.every(Number.isInteger)) return null;
  return list.filter((m) => m >= 1 && m <= COUNTDOWN_MAX).sort((a, b) => b - a);
}

// The schedule text the scheduler reads; `hours` is a checked whole number.
export function scheduleText(timing, hours, time) {
  if (timing === 'daily') return `daily:${time}`;
  return `every:${hours * 60}`;
}

// Hours in a whole number of minutes the scheduler can still count.
const MAX_HOURS = Math.floor(Number.MAX_SAFE_INTEGER / 60);

// The daily time's help line, which a refused time repeats.
const timeHelp = () => `Type a time of day, such as ${formatTimeOfDay('16:30')}.`;

// Why the new task would be refused, or "" when it would not.
function taskProblem({ type, timing, hours, time, command, warnings, preCommand }) {
  if (timing === 'every' && parseWhole(hours, 1, MAX_HOURS) == null) return 'Hours must be a whole number, 1 or more.';
  if (timing === 'daily' && parseTimeOfDay(time) == null) return timeHelp();
  if (type === 'command' && !command.trim()) return 'Type the command to run.';
  if (type === 'announced_restart') {
    if (countdownList(warnings) == null) return `Warnings must be whole minutes from 1 to ${COUNTDOWN_MAX}, separated by commas.`;
    if (preCommand && !preCommand.trim()) return 'The pre-restart command is only spaces: type one, or leave it empty.';
  }
  return '';
}

// One task's line in the list.
export function describeTask(task) {
  const type =
    task.type === 'announced_restart'
      ? 'Restart with countdown'
      : task.type.charAt(0).toUpperCase() + task.type.slice(1);
  let when = task.schedule;
  if (task.schedule.startsWith('every:')) {
    const m = Number(task.schedule.slice('every:'.length));
    when = m % 60 === 0 ? `every ${m / 60}h` : `every ${m}m`;
  } else if (task.schedule.startsWith('daily:')) {
    when = `daily at ${formatTimeOfDay(task.schedule.slice('daily:'.length))}`;
  }
  let text = `${type} · ${when}`;
  if (task.type === 'command') text += ` — "${task.payload}"`;
  if (task.type === 'announced_restart') {
    const warnings = countdownOf(task.payload);
    if (warnings) text += warnings.length ? ` — warnings at ${warnings.join(', ')} min` : ' — no warnings';
  }
  return text;
}

function taskIcon(type) {
  return TYPES.find((t) => t.value === type)?.icon ?? '•';
}

export default function ScheduleTab({ server }) {
  const toast = useToast();
  const id = server.id;
  const [visibility, setVisibility] = useState('');
  const [tasks, setTasks] = useState(undefined);
  const [type, setType] = useState('restart');
  const [timing, setTiming] = useState('every');
  const [hours, setHours] = useState('6');
  // Shown and typed in the pages' time form; read back when the task is added.
  const [time, setTime] = useState(() => formatTimeOfDay('04:00'));
  const [command, setCommand] = useState('');
  const [preCommand, setPreCommand] = useState('');
  const [warnings, setWarnings] = useState('10,5,1');
  const [backupFirst, setBackupFirst] = useState(true);
  const [emptyOnly, setEmptyOnly] = useState(true);
  const [busy, setBusy] = useState(false);
  const [deleting, setDeleting] = useState(null);
  const helpId = useId();

  const load = useCallback(
    () => GetScheduledTasks(id).then((list) => setTasks(list ?? []), (err) => toast.error(err)),
    [id, toast],
  );
  useEffect(() => {
    load();
    GetPlayerVisibility(id).then((v) => setVisibility(v?.message ?? ''), () => setVisibility(''));
  }, [id, load]);

  async function add(e) {
    e.preventDefault();
    const problem = taskProblem({ type, timing, hours, time, command, warnings, preCommand });
    if (problem) {
      toast.error(problem);
      return;
    }
    let payload = '';
    if (type === 'command') payload = command;
    if (type === 'announced_restart')
      payload = JSON.stringify({ countdown: countdownList(warnings), emptyOnly, backupFirst, command: preCommand });
    setBusy(true);
    try {
      await CreateScheduledTask({
        serverId: id,
        type,
        schedule: scheduleText(timing, parseWhole(hours, 1, MAX_HOURS), parseTimeOfDay(time)),
        payload,
        enabled: true,
      });
      setCommand('');
      setPreCommand('');
      await load();
    } catch (err) {
      toast.error(err);
    } finally {
      setBusy(false);
    }
  }

  async function act(fn) {
    try {
      await fn();
    } catch (err) {
      toast.error(err);
    }
    await load();
  }

  return (
    <>
      {visibility && (
        <div className="card">
          <h3 className="card-title">Player count unavailable</h3>
          <p className="warn-text">{visibility}</p>
        </div>
      )}
      <AutoUpdateCard serverId={id} gameId={server.gameId} />
      <div className="card">
        <h3 className="card-title">New scheduled task</h3>
        <form className="task-form" onSubmit={add} noValidate>
          <select aria-label="Task type" value={type} onChange={(e) => setType(e.target.value)}>
            {TYPES.map((t) => (
              <option key={t.value} value={t.value}>
                {t.label}
              </option>
            ))}
          </select>
          <select aria-label="Timing" value={timing} onChange={(e) => setTiming(e.target.value)}>
            <option value="every">Every</option>
            <option value="daily">Daily at</option>
          </select>
          {timing === 'every' ? (
            <>
              <input
                className="hours-field"
                aria-label="Hours"
                inputMode="numeric"
                value={hours}
                onChange={(e) => setHours(e.target.value)}
              />
              <span>hours</span>
            </>
          ) : (
            <span className="with-help">
              <input
                className="time-field"
                aria-label="Time"
                aria-describedby={helpId}
                placeholder={formatTimeOfDay('16:30')}
                value={time}
                onChange={(e) => setTime(e.target.value)}
                onBlur={() => {
                  const hhmm = parseTimeOfDay(time);
                  if (hhmm) setTime(formatTimeOfDay(hhmm));
                }}
              />
              <span id={helpId} className="help-line">
                {timeHelp()}
              </span>
            </span>
          )}
          {type === 'command' && (
            <input
              className="grow"
              aria-label="Command"
              placeholder="command…"
              value={command}
              onChange={(e) => setCommand(e.target.value)}
            />
          )}
          {type === 'announced_restart' && (
            <>
              <input
                className="warnings-field"
                aria-label="min warnings"
                title="Warn players this many minutes before (comma-separated)"
                value={warnings}
                onChange={(e) => setWarnings(e.target.value)}
              />
              <span>min warnings</span>
              <input
                aria-label="pre-restart cmd"
                placeholder="pre-restart cmd"
                value={preCommand}
                onChange={(e) => setPreCommand(e.target.value)}
              />
              <label className="check">
                <input type="checkbox" checked={backupFirst} onChange={(e) => setBackupFirst(e.target.checked)} />
                <span>backup first</span>
              </label>
              <label className="check" title="Never kick anyone: only restart once the server is empty">
                <input type="checkbox" checked={emptyOnly} onChange={(e) => setEmptyOnly(e.target.checked)} />
                <span>only when empty</span>
              </label>
            </>
          )}
          <button type="submit" className="btn btn-primary" disabled={busy}>
            Add
          </button>
        </form>
      </div>
      <div className="card">
        {tasks !== undefined &&
          (tasks.length === 0 ? (
            <p className="dim">No scheduled tasks yet.</p>
          ) : (
            <ul className="list">
              {tasks.map((t) => (
                <li key={t.id} className="list-row">
                  <span aria-hidden="true">{taskIcon(t.type)}</span>
                  <span className="grow">{describeTask(t)}</span>
                  <button
                    type="button"
                    className="btn btn-small"
                    onClick={() => act(() => UpdateScheduledTask({ ...t, enabled: !t.enabled }))}
                  >
                    {t.enabled ? 'Enabled' : 'Disabled'}
                  </button>
                  <button
                    type="button"
                    className="btn btn-small btn-ghost"
                    aria-label={`Delete ${describeTask(t)}`}
                    onClick={() => setDeleting(t)}
                  >
                    ✕
                  </button>
                </li>
              ))}
            </ul>
          ))}
      </div>
      {deleting && (
        <ConfirmDialog
          title="Delete task"
          confirmLabel="Delete task"
          busyLabel="Deleting…"
          onConfirm={async () => {
            await DeleteScheduledTask(deleting.id);
            return 'Scheduled task deleted.';
          }}
          onClose={() => setDeleting(null)}
          onDone={() => {
            setDeleting(null);
            load();
          }}
        >
          <p>Delete the scheduled task “{describeTask(deleting)}”? It won't run again.</p>
        </ConfirmDialog>
      )}
    </>
  );
}
