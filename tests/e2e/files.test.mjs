// The config editor in the real window: a broken section header is found by Check, refuses Save
// and offers "Save anyway", which writes the file while "<name>.mavol-bak" keeps the old bytes;
// Revert brings them back; a file that is not plain UTF-8 text opens read-only.
//
// Run: MAVOL_BINARY=... FAKE_GAME_SERVER=... node --test tests/e2e/files.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { createAdmin, openServer } from './lib/flows.mjs';
import { lit, startRig, waitFor, xp } from './lib/rig.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';
const ORIGINAL = '[General]\nport=2456\nname=Old world\n';
const BROKEN = '[General\nport=2457\nname=New world\n';

let rig;
before(async () => {
  rig = await startRig();
});
after(async () => {
  await rig?.stop();
});

const editor = "//div[@class='editor']";
const content = xp.field('File content');

test('check, refused save, save anyway, revert, and a binary file read-only', async () => {
  const s = await rig.open();
  await createAdmin(s);
  const games = (await s.call('GetGames')).value;
  const created = await s.call('CreateServer', { name: 'E2E Files', gameId: games[0].id, port: 0, maxPlayers: 8 });
  assert.equal(created.error, undefined);
  const folder = created.value.directory;
  fs.mkdirSync(folder, { recursive: true });
  const ini = path.join(folder, 'server.ini');
  fs.writeFileSync(ini, ORIGINAL);
  fs.writeFileSync(path.join(folder, 'world.dat'), Buffer.from([0xff, 0xfe, 0x00, 0x41, 0x0a]));

  await openServer(s, 'E2E Files');
  await s.click(xp.button('Files', "//div[@role='tablist']"));
  await s.click("//button[contains(@class, 'file-row')][span[normalize-space()='server.ini']]");
  assert.equal(await s.value(content), ORIGINAL);

  // Break the header: Check names the line.
  await s.execute(
    `const t = document.querySelector('textarea[aria-label="File content"]');
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, arguments[0]);
     t.dispatchEvent(new Event('input', { bubbles: true }));`,
    BROKEN,
  );
  await s.click(xp.button('Check', editor));
  await s.el(`${editor}//li[normalize-space()=${lit("Line 1: section header is missing ']'")}]`);

  // Save is refused: the error, the issues again, and "Save anyway".
  await s.click(xp.button('Save', editor));
  await s.el(xp.text("not saved: line 1: section header is missing ']'"));
  await s.el(xp.button('Save anyway', editor));
  assert.equal(fs.readFileSync(ini, 'utf8'), ORIGINAL);
  assert.equal(fs.existsSync(`${ini}.mavol-bak`), false);
  await s.screenshot(path.join(shots, 'files-refused.png'));

  // Save anyway writes it; the copy holds the old bytes; the editor closes onto the folder.
  await s.click(xp.button('Save anyway', editor));
  await s.el(xp.text('Saved with 1 warning.'));
  await s.gone(editor);
  await s.el("//button[contains(@class, 'file-row')][span[normalize-space()='server.ini.mavol-bak']]");
  assert.equal(fs.readFileSync(ini, 'utf8'), BROKEN);
  assert.equal(fs.readFileSync(`${ini}.mavol-bak`, 'utf8'), ORIGINAL);

  // Revert: the old bytes in the file and in the editor.
  await s.click("//button[contains(@class, 'file-row')][span[normalize-space()='server.ini']]");
  await waitFor('the saved text', async () => (await s.value(content)) === BROKEN);
  await s.click(xp.button('Revert', editor));
  await s.el(xp.text('Reverted to the previous version.'));
  await waitFor('the reverted text', async () => (await s.value(content)) === ORIGINAL);
  assert.equal(fs.readFileSync(ini, 'utf8'), ORIGINAL);
  await s.click(xp.button('Cancel', editor));

  // Bytes that are not UTF-8 text: read-only, and there is no Save to press.
  await s.click("//button[contains(@class, 'file-row')][span[normalize-space()='world.dat']]");
  await s.el(xp.text("This file isn't plain text, so it opens read-only: saving it here would damage it.", editor));
  assert.equal(await s.req('GET', `/element/${await s.el(content)}/property/readOnly`), true);
  assert.deepEqual(await s.findAll(xp.button('Save', editor)), []);
  await s.screenshot(path.join(shots, 'files-readonly.png'));
  const refused = await s.call('SaveConfigFile', created.value.id, 'world.dat', 'A\n', true);
  assert.equal(refused.error, 'not saved: this file is not plain UTF-8 text');
  assert.deepEqual([...fs.readFileSync(path.join(folder, 'world.dat'))], [0xff, 0xfe, 0x00, 0x41, 0x0a]);
});
