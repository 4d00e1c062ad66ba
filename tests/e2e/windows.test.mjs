// Two windows on one data folder: the second, started after the first made its servers, signed in
// and on its Servers page, drops a server the first deletes as soon as it has listed them.
//
// Run: MAVOL_BINARY=build/<dir>/mavol node --test tests/e2e/windows.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { createAdmin } from './lib/flows.mjs';
import { startRig, xp } from './lib/rig.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';

let first, second;
before(async () => {
  first = await startRig();
});
after(async () => {
  await second?.stop();
  await first?.stop();
});

test('a window started beside another follows a delete made there just after it listed', async () => {
  const a = await first.open();
  await createAdmin(a);
  const game = (await a.call('GetGames')).value[0];
  const made = [];
  for (const name of ['Kept', 'Gone']) {
    const s = await a.call('CreateServer', { name, gameId: game.id, port: 0, maxPlayers: 4 });
    assert.equal(s.error, undefined);
    made.push(s.value);
  }

  second = await startRig({ env: { MAVOL_DATA_DIR: first.dataDir } });
  const b = await second.open();
  await b.el(xp.text('Sign in to your control deck'));
  await b.type(xp.field('Username'), 'admin');
  await b.type(xp.field('Password'), 'secret-pass');
  await b.click(xp.button('Sign in'));
  await b.click(xp.nav('Servers'));
  await b.el(xp.text('2 servers'));
  assert.equal((await a.call('DeleteServer', made[1].id, true)).error, undefined);
  // Told at the follow's next look, at most two seconds on.
  await b.el(xp.text('1 server'), 4000);
  assert.equal(await b.find("//div[contains(@class, 'server-name') and normalize-space()='Gone']"), null);
  await b.screenshot(path.join(shots, 'windows-followed.png'));
});
