// Scheduled tasks in the real window: hours and warning minutes the scheduler can't use are refused
// with a message, a countdown restart is described with its warnings, a daily command shows its
// time in the pages' time form both in its field and in its description, the toggle switches it
// off and delete, once confirmed, empties the list.
//
// Run: MAVOL_BINARY=... FAKE_GAME_SERVER=... node --test tests/e2e/schedule.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { createAdmin, openServer } from './lib/flows.mjs';
import { lit, startRig, waitFor, xp } from './lib/rig.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';

let rig;
before(async () => {
  rig = await startRig();
});
after(async () => {
  await rig?.stop();
});

const tab = (name) => `//div[@role='tablist']/button[normalize-space()='${name}']`;
const row = (text) => `//li[contains(@class, 'list-row')][span[normalize-space()=${lit(text)}]]`;
const remove = (text) => `//button[@aria-label=${lit('Delete ' + text)}]`;
const option = (field, name) => `${xp.field(field)}/option[normalize-space()='${name}']`;

test('scheduled tasks are added, described, switched off and deleted from the Schedule tab', async () => {
  const s = await rig.open();
  await createAdmin(s);
  const games = await s.call('GetGames');
  const created = await s.call('CreateServer', { name: 'Timed World', gameId: games.value[0].id });
  assert.equal(created.error, undefined);
  const id = created.value.id;
  const tasks = async () => (await s.call('GetScheduledTasks', id)).value ?? [];

  await openServer(s, 'Timed World');
  await s.click(tab('Schedule'));
  await s.el(xp.text('No scheduled tasks yet.'));

  // The web view shows no bubble for a field the browser refuses: the page says it instead.
  await s.type(xp.field('Hours'), '0');
  await s.click(xp.button('Add'));
  await s.el("//div[@role='alert' and normalize-space()='Hours must be a whole number, 1 or more.']");
  assert.deepEqual(await tasks(), []);
  await s.type(xp.field('Hours'), '6');

  await s.click(option('Task type', 'Restart with countdown'));
  // The countdown drops warnings further ahead than two hours, so the form refuses them.
  await s.type(xp.field('min warnings'), '180, 60, 10');
  await s.click(xp.button('Add'));
  await s.el("//div[@role='alert' and normalize-space()='Warnings must be whole minutes from 1 to 120, separated by commas.']");
  assert.deepEqual(await tasks(), []);
  await s.type(xp.field('min warnings'), '10, 5');
  await s.click(xp.button('Add'));
  const countdownLine = 'Restart with countdown · every 6h — warnings at 10, 5 min';
  await s.el(row(countdownLine));
  const [countdown] = await tasks();
  assert.equal(countdown.type, 'announced_restart');
  assert.equal(countdown.schedule, 'every:360');
  assert.deepEqual(JSON.parse(countdown.payload), { countdown: [10, 5], emptyOnly: true, backupFirst: true, command: '' });

  await s.click(option('Task type', 'Command'));
  await s.click(option('Timing', 'Daily at'));
  const shown = await s.value(xp.field('Time'));
  await s.type(xp.field('Command'), 'say hi');
  await s.click(xp.button('Add'));
  const line = await s.text(xp.containing('Command · daily at '));
  assert.match(line, /^Command · daily at 04:00( AM)? — "say hi"$/);
  assert.equal(line, `Command · daily at ${shown} — "say hi"`);
  const command = row(line);
  await s.el(command);
  await s.screenshot(path.join(shots, 'schedule-tab.png'));

  await s.click(xp.button('Enabled', command));
  await s.el(xp.button('Disabled', command));
  await waitFor('the task switched off', async () => (await tasks()).find((t) => t.type === 'command')?.enabled === false);

  const dialog = xp.dialog('Delete task');
  await s.click(remove(line));
  await s.click(xp.button('Cancel', dialog));
  await s.gone(dialog);
  assert.equal((await tasks()).length, 2);
  await s.click(remove(line));
  await s.click(xp.button('Delete task', dialog));
  await s.gone(command);
  await s.click(remove(countdownLine));
  await s.click(xp.button('Delete task', dialog));
  await s.el(xp.text('No scheduled tasks yet.'));
  assert.deepEqual(await tasks(), []);
});
