// The game settings card of a server's Settings tab in the real window: a 7 Days to Die server
// shows the note and its sections in order with one control per type; saving untouched stores
// every default (and nothing for a password shown as set); a ticked box is stored as "true"; and
// the server's own edited name and port are there after the page is opened again.
//
// Run: MAVOL_BINARY=build/<dir>/mavol FAKE_GAME_SERVER=build/<dir>/.../fake_game_server \
//        node --test tests/e2e/settings.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';

import { createAdmin, openServer } from './lib/flows.mjs';
import { lit, startRig, waitFor, xp } from './lib/rig.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';
const shot = (name) => path.join(shots, name);

let rig;
before(async () => {
  rig = await startRig();
});
after(async () => {
  await rig?.stop();
});

const tab = (name) => `//div[@role='tablist']/button[normalize-space()=${lit(name)}]`;
const card = "//*[contains(concat(' ', @class, ' '), ' game-settings ')]";

// The stored values, read from the store file as the program wrote them.
function storedValues(id) {
  const out = execFileSync('sqlite3', [path.join(rig.dataDir, 'mavol.db'), `SELECT value FROM settings WHERE key = 'srv:${id}:game_settings'`]);
  const text = out.toString().trim();
  return text ? JSON.parse(text) : null;
}

test('the game settings card shows, saves and keeps a 7 Days to Die server\'s settings', async () => {
  const s = await rig.open();
  await createAdmin(s);
  const games = (await s.call('GetGames')).value;
  const game = games.find((g) => g.slug === '7-days-to-die');
  const made = await s.call('CreateServer', { name: 'Horde Night', gameId: game.id, port: 0, maxPlayers: 8, launchArgs: '' });
  assert.equal(made.error, undefined);
  const server = made.value;
  const fields = (await s.call('GetGameSettings', server.id)).value;

  await openServer(s, 'Horde Night');
  await s.click(tab('Settings'));
  await s.el(xp.text('Applied to the game server each time it starts.', card));
  const sections = [];
  for (const f of fields) if (!sections.includes(f.group || 'General')) sections.push(f.group || 'General');
  const shown = await s.execute(`return [...document.querySelectorAll('.game-settings h4')].map((h) => h.textContent);`);
  assert.deepEqual(shown, sections);
  const controls = await s.execute(`
    const c = document.querySelector('.game-settings');
    return {
      text: c.querySelectorAll('input[type=text]').length,
      password: c.querySelectorAll('input[type=password]').length,
      checkbox: c.querySelectorAll('input[type=checkbox]').length,
      select: c.querySelectorAll('select').length,
    };`);
  const count = (type) => fields.filter((f) => f.type === type).length;
  assert.deepEqual(controls, {
    text: count('text') + count('number'),
    password: count('password'),
    checkbox: count('bool'),
    select: count('select'),
  });
  await s.execute(`document.querySelector('.game-settings h4').scrollIntoView();`);
  await s.screenshot(shot('game-settings-card.png'));

  // Saved untouched: every default, and nothing for the password that is shown as set.
  await s.click(xp.button('Save game settings'));
  const saved = xp.text('Game settings saved.');
  const firstSaved = await s.el(saved);
  const stored = storedValues(server.id);
  for (const f of fields) {
    if (f.key === 'ControlPanelPassword') assert.equal(stored[f.key], undefined);
    else assert.equal(stored[f.key], f.default ?? '', f.key);
  }

  // A box ticked and saved is stored as "true".
  const box = xp.field('Build create', card);
  assert.equal(await s.checked(box), false);
  await s.click(box);
  await s.click(xp.button('Save game settings'));
  // The first save's message may still show: this save's is a new one in its place.
  await waitFor('the second save\'s message', async () => {
    const shown = await s.find(saved);
    return shown && shown !== firstSaved;
  });
  assert.equal(storedValues(server.id).BuildCreate, 'true');

  // The server's own fields survive the page being opened again.
  await s.type(xp.field('Server name'), 'Blood Moon');
  await s.type(xp.field('Port'), '26910');
  await s.click(xp.button('Save changes'));
  await s.el(xp.text('Settings saved.'));
  await openServer(s, 'Blood Moon');
  await s.click(tab('Settings'));
  assert.equal(await s.value(xp.field('Server name')), 'Blood Moon');
  assert.equal(await s.value(xp.field('Port')), '26910');
  await s.el(xp.text('Applied to the game server each time it starts.', card));
  assert.equal(await s.checked(xp.field('Build create', card)), true);
  await s.screenshot(shot('game-settings-reloaded.png'));
});
