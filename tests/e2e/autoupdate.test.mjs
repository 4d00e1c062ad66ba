// The auto-update card of the Schedule tab in the real window: off at first, switched on with an
// hour that is saved and read back, postponed, and a check started by hand.
//
// Run: MAVOL_BINARY=... FAKE_GAME_SERVER=... node --test tests/e2e/autoupdate.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { createAdmin, openServer } from './lib/flows.mjs';
import { startRig, waitFor, xp } from './lib/rig.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';

let rig;
before(async () => {
  rig = await startRig();
});
after(async () => {
  await rig?.stop();
});

const tab = (name) => `//div[@role='tablist']/button[normalize-space()='${name}']`;

test('the auto-update card saves its settings, postpones and starts a check', async () => {
  const s = await rig.open();
  await createAdmin(s);
  const games = await s.call('GetGames');
  const created = await s.call('CreateServer', { name: 'Fresh World', gameId: games.value[0].id });
  assert.equal(created.error, undefined);
  const id = created.value.id;
  const config = async () => (await s.call('GetAutoUpdateConfig', id)).value;

  await openServer(s, 'Fresh World');
  await s.click(tab('Schedule'));
  const card = xp.card('Auto-update game files');
  await s.el(xp.text('Auto-update is off.', card));
  await s.el(`${xp.field('Daily at', card)}[@disabled]`);
  await s.el(`${xp.button('Postpone', card)}[@disabled]`);

  await s.click(xp.field('Auto-update', card));
  await s.el(xp.containing('Next update check: ', card));
  await s.el(`${xp.field('Daily at', card)}[not(@disabled)]`);
  // An hour far from now, whose window has not begun: the next check is its start.
  const hour = (new Date().getHours() + 12) % 24;
  const hh = String(hour).padStart(2, '0');
  const choice = `${xp.field('Daily at', card)}/option[@value='${hour}']`;
  // The hours read in the pages' time form, which follows the locale.
  assert.match(await s.text(choice), /^\d\d:00( [AP]M)?$/);
  await s.click(choice);
  await waitFor('the hour saved', async () => (await config()).hour === hour);
  const saved = await config();
  assert.equal(saved.enabled, true);
  assert.equal(saved.emptyOnly, true);
  assert.match(saved.nextCheck, new RegExp(`T${hh}:00:00`));
  assert.equal(await s.value(xp.field('Daily at', card)), String(hour));

  await s.click(xp.button('Postpone', card));
  await s.el(xp.text('Next update check postponed.'));
  const { skipDay } = await config();
  assert.match(skipDay, /^\d{4}-\d\d-\d\d$/);
  // Shown in the pages' one date form, which follows the locale: the day and the year at least.
  const [year, , day] = skipDay.split('-');
  const postponed = await s.text(xp.containing(' · Postponed: ', card));
  assert.ok(postponed.includes(year) && postponed.includes(String(Number(day))), postponed);

  await s.click(xp.button('Check now', card));
  await s.el(xp.text('Checking for a game update — results appear in Activity and the console.'));
  await s.screenshot(path.join(shots, 'autoupdate-card.png'));
});
