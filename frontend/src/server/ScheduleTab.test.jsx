import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { ToastProvider } from '../components/Toast.jsx';
import { installBridge } from '../test/fakeBridge.js';
import { formatTimeOfDay } from '../format.js';
import ScheduleTab, { countdownList, describeTask, scheduleText } from './ScheduleTab.jsx';

function renderTab(handlers) {
  const fake = installBridge({
    GetPlayerVisibility: { mode: 'log', message: '' },
    GetAutoUpdateConfig: { enabled: false, hour: 5, emptyOnly: true, lastDay: '', skipDay: '', nextCheck: '' },
    ...handlers,
  });
  render(
    <ToastProvider>
      <ScheduleTab server={{ id: 5, status: 'stopped' }} />
    </ToastProvider>,
  );
  return fake;
}

const change = (label, value) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

describe('schedule texts', () => {
  it('describes each task and writes the schedule the scheduler reads', () => {
    const cases = [
      [{ type: 'restart', schedule: 'every:360' }, 'Restart · every 6h'],
      [{ type: 'backup', schedule: 'every:90' }, 'Backup · every 90m'],
      [{ type: 'announced_restart', schedule: 'daily:16:30' }, `Restart with countdown · daily at ${formatTimeOfDay('16:30')} — warnings at 10, 5, 1 min`],
      [{ type: 'command', schedule: 'daily:04:00', payload: 'say hi' }, `Command · daily at ${formatTimeOfDay('04:00')} — "say hi"`],
    ];
    // Countdown tasks differ by their warnings, read as the countdown reads them.
    const countdown = (payload) => ({ type: 'announced_restart', schedule: 'every:60', payload });
    for (const [payload, warnings] of [
      ['{"countdown":[30,10,1],"emptyOnly":true}', ' — warnings at 30, 10, 1 min'],
      ['{"countdown":[5,10,500,0]}', ' — warnings at 10, 5 min'],
      ['{"emptyOnly":false}', ' — warnings at 10, 5, 1 min'],
      ['', ' — warnings at 10, 5, 1 min'],
      ['{"countdown":[]}', ' — no warnings'],
      ['{"countdown":"soon"}', ''],
      ['{not json', ''],
    ])
      cases.push([countdown(payload), `Restart with countdown · every 1h${warnings}`]);
    for (const [task, want] of cases) expect(describeTask(task)).toBe(want);
    expect(scheduleText('every', 6, '04:00')).toBe('every:360');
    expect(scheduleText('daily', '6', '23:15')).toBe('daily:23:15');
  });

  it.each([
    [' 10, 5,1 ', [10, 5, 1]],
    ['120,1', [120, 1]],
    ['180,60,10', null],
    ['', []],
    ['  ', []],
    ['10, 5, x, 0', null],
    ['10,0', null],
    ['2.5', null],
    ['-1', null],
    ['10,,5', null],
    ['10,', null],
    ['1e2', null],
  ])('warnings %j are the minutes %j', (text, minutes) => {
    expect(countdownList(text)).toEqual(minutes);
  });
});

describe('schedule tab', () => {
  it('adds a countdown restart with its settings as the payload', async () => {
    let list = null;
    const fake = renderTab({
      GetScheduledTasks: () => list,
      CreateScheduledTask: (task) => {
        list = [{ ...task, id: 1 }];
        return list[0];
      },
    });
    expect(await screen.findByText('No scheduled tasks yet.')).toBeTruthy();
    change('Task type', 'command');
    change('Command', 'say bye');
    change('Task type', 'announced_restart');
    expect(screen.getByLabelText('pre-restart cmd').value).toBe('');
    change('min warnings', '10, 5');
    change('pre-restart cmd', 'save');
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    expect(await screen.findByText('Restart with countdown · every 6h — warnings at 10, 5 min')).toBeTruthy();
    const [[sent]] = fake.callsOf('CreateScheduledTask');
    expect(sent).toMatchObject({ serverId: 5, type: 'announced_restart', schedule: 'every:360', enabled: true });
    expect(JSON.parse(sent.payload)).toEqual({ countdown: [10, 5], emptyOnly: true, backupFirst: true, command: 'save' });
  });

  it('shows the player-count card, toggles and deletes', async () => {
    let list = [{ id: 3, serverId: 5, type: 'command', schedule: 'daily:04:00', payload: 'say hi', enabled: true }];
    const fake = renderTab({
      GetPlayerVisibility: { mode: 'none', message: 'No player count for this game.' },
      GetScheduledTasks: () => list,
      UpdateScheduledTask: (task) => {
        list = [task];
        return null;
      },
      DeleteScheduledTask: () => {
        list = null;
        return null;
      },
    });
    expect(await screen.findByText('Player count unavailable')).toBeTruthy();
    expect(screen.getByText('No player count for this game.')).toBeTruthy();
    fireEvent.click(await screen.findByRole('button', { name: 'Enabled' }));
    expect(await screen.findByRole('button', { name: 'Disabled' })).toBeTruthy();
    expect(fake.callsOf('UpdateScheduledTask')[0][0].enabled).toBe(false);
    const line = `Command · daily at ${formatTimeOfDay('04:00')} — "say hi"`;
    const remove = () => fireEvent.click(screen.getByRole('button', { name: `Delete ${line}` }));
    remove();
    const dialog = await screen.findByRole('dialog', { name: 'Delete task' });
    expect(dialog.textContent).toContain(`Delete the scheduled task “${line}”?`);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf('DeleteScheduledTask')).toEqual([]);
    remove();
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Delete task' }));
    expect(await screen.findByText('No scheduled tasks yet.')).toBeTruthy();
    expect(screen.getByText('Scheduled task deleted.')).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf('DeleteScheduledTask')).toEqual([[3]]);
  });

  const badHours = 'Hours must be a whole number, 1 or more.';
  const badWarnings = 'Warnings must be whole minutes from 1 to 120, separated by commas.';
  it.each([
    [{ hours: '0' }, badHours],
    [{ hours: '-3' }, badHours],
    [{ hours: '2.5' }, badHours],
    [{ hours: '' }, badHours],
    [{ hours: '1e3' }, badHours],
    [{ hours: '99999999999999999' }, badHours],
    [{ timing: 'daily', time: '' }, `Type a time of day, such as ${formatTimeOfDay('16:30')}.`],
    [{ timing: 'daily', time: '25:00' }, `Type a time of day, such as ${formatTimeOfDay('16:30')}.`],
    [{ type: 'command', command: '' }, 'Type the command to run.'],
    [{ type: 'command', command: '   ' }, 'Type the command to run.'],
    [{ type: 'announced_restart', warnings: '10, 5, x, 0' }, badWarnings],
    [{ type: 'announced_restart', warnings: '5,0' }, badWarnings],
    [{ type: 'announced_restart', warnings: '10,,1' }, badWarnings],
    [{ type: 'announced_restart', warnings: '180,60,10' }, badWarnings],
    [{ type: 'announced_restart', preCommand: ' \t ' }, 'The pre-restart command is only spaces: type one, or leave it empty.'],
  ])('refuses %j with a message, asking nothing of the application', async (input, message) => {
    const fake = renderTab({ GetScheduledTasks: null, CreateScheduledTask: null });
    await screen.findByText('No scheduled tasks yet.');
    if (input.type) change('Task type', input.type);
    if (input.hours !== undefined) change('Hours', input.hours);
    if (input.timing) change('Timing', input.timing);
    if (input.time !== undefined) change('Time', input.time);
    if (input.command !== undefined) change('Command', input.command);
    if (input.warnings !== undefined) change('min warnings', input.warnings);
    if (input.preCommand !== undefined) change('pre-restart cmd', input.preCommand);
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    expect((await screen.findByRole('alert')).textContent).toBe(message);
    expect(fake.callsOf('CreateScheduledTask')).toEqual([]);
  });

  it('a daily task needs no hours, and a command is sent as typed', async () => {
    const fake = renderTab({ GetScheduledTasks: null, CreateScheduledTask: (t) => ({ ...t, id: 1 }) });
    await screen.findByText('No scheduled tasks yet.');
    change('Task type', 'command');
    change('Hours', '0');
    change('Timing', 'daily');
    change('Command', ' say  hi ');
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    await waitFor(() => expect(fake.callsOf('CreateScheduledTask')).toHaveLength(1));
    expect(fake.callsOf('CreateScheduledTask')[0][0]).toMatchObject({ type: 'command', schedule: 'daily:04:00', payload: ' say  hi ' });
  });

  it('shows the time of day as the task list does, with its help line, and reads what is typed', async () => {
    const fake = renderTab({ GetScheduledTasks: null, CreateScheduledTask: (t) => ({ ...t, id: 1 }) });
    await screen.findByText('No scheduled tasks yet.');
    change('Timing', 'daily');
    const field = screen.getByLabelText('Time');
    expect(field.value).toBe(formatTimeOfDay('04:00'));
    expect(document.getElementById(field.getAttribute('aria-describedby'))?.textContent).toBe(
      `Type a time of day, such as ${formatTimeOfDay('16:30')}.`,
    );
    change('Time', '16.05');
    fireEvent.blur(field);
    expect(field.value).toBe(formatTimeOfDay('16:05'));
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    await waitFor(() => expect(fake.callsOf('CreateScheduledTask')).toHaveLength(1));
    expect(fake.callsOf('CreateScheduledTask')[0][0].schedule).toBe('daily:16:05');
  });
});
