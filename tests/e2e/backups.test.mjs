// Backups and snapshots in the real window: a backup made in the Backups tab brings a changed
// file back through Restore → Confirm, and a labelled snapshot brings a deleted one back through
// Rollback → Confirm, each with its toast.
//
// Run: MAVOL_BINARY=... FAKE_GAME_SERVER=... node --test tests/e2e/backups.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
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
const row = (name) => `//li[contains(@class, 'list-row')][span[normalize-space()='${name}']]`;

test('a backup and a snapshot restore the server files from their tabs', async () => {
  const s = await rig.open();
  await createAdmin(s);
  const games = await s.call('GetGames');
  const created = await s.call('CreateServer', { name: 'Archive World', gameId: games.value[0].id });
  assert.equal(created.error, undefined);
  const world = path.join(created.value.directory, 'world', 'level.dat');
  fs.mkdirSync(path.dirname(world), { recursive: true });
  fs.writeFileSync(world, 'level one');

  await openServer(s, 'Archive World');
  await s.click(tab('Backups'));
  await s.el(xp.text('No backups yet.'));
  await s.click(xp.button('Create backup'));
  await s.el(xp.text('Backup created.'));
  const backups = await s.call('GetBackups', created.value.id);
  const name = backups.value[0].filename;
  assert.match(name, /^\d+-archive-world-\d{4}-\d\d-\d\d_\d{6}\.zip$/);
  await s.el(row(name));

  fs.writeFileSync(world, 'level two, changed');
  await s.click(xp.button('Restore', row(name)));
  await s.el(xp.text('overwrite server files?'));
  await s.screenshot(path.join(shots, 'backups-confirm.png'));
  await s.click(xp.button('Confirm', row(name)));
  await s.el(xp.text('Backup restored from archive.'));
  assert.equal(fs.readFileSync(world, 'utf8'), 'level one');

  await s.click(tab('Snapshots'));
  await s.el(xp.text('No snapshots yet.'));
  await s.type(xp.field('Snapshot label (optional)'), 'before the wipe');
  await s.click(xp.button('Take snapshot'));
  await s.el(xp.text('Snapshot captured.'));
  await s.el(row('before the wipe'));

  fs.rmSync(world);
  await s.click(xp.button('Rollback', row('before the wipe')));
  await s.click(xp.button('Confirm', row('before the wipe')));
  await s.el(xp.text('Rolled back to snapshot.'));
  await waitFor('the file back', async () => fs.existsSync(world));
  assert.equal(fs.readFileSync(world, 'utf8'), 'level one');
  await s.screenshot(path.join(shots, 'snapshots-rolled-back.png'));
});
