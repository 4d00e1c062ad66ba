// Editing a server in the real window: the Settings tab renames it, moves its port and changes its
// launch arguments, and the new values are there when its page is opened again; a port the page
// refuses says why; a binary file in its folder opens read-only and is left as it was; long
// names leave the buttons in view at the window's minimum size.
//
// Run: MAVOL_BINARY=build/<dir>/mavol FAKE_GAME_SERVER=build/<dir>/.../fake_game_server \
//        node --test tests/e2e/server-settings.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { createAdmin, openServer } from './lib/flows.mjs';
import { Key, lit, startRig, xp } from './lib/rig.mjs';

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
const saveChanges = xp.button('Save changes');

// Whether the element lies wholly inside the window once scrolled to: nothing pushes it out sideways.
async function inView(s, xpath) {
  const el = await s.el(xpath);
  return s.execute(
    "arguments[0].scrollIntoView({ block: 'nearest' }); const r = arguments[0].getBoundingClientRect();" +
      'return r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight;',
    { 'element-6066-11e4-a52e-4f735466cecf': el },
  );
}

test('the Settings tab edits a server, refuses a bad port with a message, and a binary file opens read-only', async () => {
  const s = await rig.open();
  await createAdmin(s);
  const games = await s.call('GetGames');
  const valheim = games.value.find((g) => g.slug === 'valheim');
  const made = await s.call('CreateServer', { name: 'Edit Me', gameId: valheim.id, port: 0, maxPlayers: 10, launchArgs: '' });
  assert.equal(made.error, undefined);
  const server = made.value;
  // Bytes that are not text: NUL, invalid UTF-8, a lone continuation byte.
  const binary = Buffer.from([0x4d, 0x5a, 0x00, 0x90, 0xff, 0xfe, 0x00, 0x80, 0x41, 0x0a, 0xc3]);
  const binaryFile = path.join(server.directory, 'world.db');
  fs.writeFileSync(binaryFile, binary);

  await openServer(s, 'Edit Me');
  await s.click(tab('Settings'));
  assert.equal(await s.value(xp.field('Server name')), 'Edit Me');
  assert.equal(await s.value(xp.field('Port')), '2456');

  // Refused ports: the page says why and nothing is stored.
  for (const port of ['abc', '70000']) {
    await s.type(xp.field('Port'), port);
    await s.click(saveChanges);
    await s.el(`//p[@role='alert' and normalize-space()='Port must be a whole number from 1 to 65535.']`);
  }
  await s.screenshot(shot('settings-refused-port.png'));
  assert.equal((await s.call('GetServer', server.id)).value.port, 2456);

  // The edit: name, port, multi-line launch arguments.
  await s.type(xp.field('Server name'), 'Renamed World');
  await s.type(xp.field('Port'), '2470');
  await s.type(xp.field('Launch arguments'), `-public 1${Key.ENTER}-crossplay`);
  await s.click(saveChanges);
  await s.el(xp.text('Settings saved.'));
  await s.el(`//h1[contains(@class, 'server-title') and normalize-space()='Renamed World']`);
  await s.el(xp.containing('port 2470'));
  await s.screenshot(shot('settings-saved.png'));

  // Opened again: the stored values.
  await openServer(s, 'Renamed World');
  await s.click(tab('Settings'));
  assert.equal(await s.value(xp.field('Server name')), 'Renamed World');
  assert.equal(await s.value(xp.field('Port')), '2470');
  assert.equal(await s.value(xp.field('Launch arguments')), '-public 1\n-crossplay');
  const stored = (await s.call('GetServer', server.id)).value;
  assert.equal(stored.name, 'Renamed World');
  assert.equal(stored.port, 2470);
  assert.equal(stored.launchArgs, '-public 1\n-crossplay');
  assert.equal(stored.directory, server.directory);

  // The binary file: read-only with a notice, no Save, and its bytes untouched.
  await s.click(tab('Files'));
  await s.click("//button[contains(@class, 'file-row')][.//span[normalize-space()='world.db']]");
  await s.el(xp.containing("isn't plain text, so it opens read-only"));
  assert.equal(await s.req('GET', `/element/${await s.el(xp.field('File content'))}/property/readOnly`), true);
  assert.equal(await s.find(xp.button('Save')), null);
  await s.screenshot(shot('files-binary-readonly.png'));
  await s.click(xp.button('Close'));
  assert.deepEqual(fs.readFileSync(binaryFile), binary);
});

test('long names leave the buttons in view at the minimum window size', async () => {
  const s = rig.session;
  const long = 'Ragnarok'.repeat(25); // 200 characters, the longest name taken, no break
  const server = (await s.call('GetServers')).value[0];
  assert.equal((await s.call('UpdateServer', { ...server, name: long })).error, undefined);
  assert.equal(
    (await s.call('CreateGame', { name: `Saga${'x'.repeat(196)}`, slug: 'long-saga', executableLinux: 'run.sh', defaultPort: 7000 })).error,
    undefined,
  );

  for (const [width, height] of [
    [1280, 820],
    [980, 640],
  ]) {
    await s.setWindowSize(width, height);
    const size = `${width}x${height}`;
    await s.click(xp.nav('Servers'));
    const row = `//li[.//div[contains(@class, 'server-name') and @title=${lit(long)}]]`;
    await s.el(row);
    for (const b of ['Start', 'Delete', 'Open']) assert.ok(await inView(s, `${row}//button[normalize-space()=${lit(b)}]`), `${b} at ${size}`);
    await s.screenshot(shot(`servers-long-name-${size}.png`));

    await s.click(`${row}//button[normalize-space()='Open']`);
    await s.el(`//h1[contains(@class, 'server-title')]/span[@title=${lit(long)}]`);
    for (const b of ['Start', 'Restart']) assert.ok(await inView(s, xp.button(b, '//header')), `${b} at ${size}`);
    await s.click(tab('Settings'));
    await s.screenshot(shot(`server-long-name-${size}.png`));

    await s.click(xp.nav('Library'));
    await s.el(xp.containing('Sagaxxxx'));
    assert.ok(await inView(s, "//button[starts-with(@aria-label, 'Delete Saga')]"), `library delete at ${size}`);
    await s.screenshot(shot(`library-long-name-${size}.png`));
  }

  // The toast of a long name wraps inside the window.
  await s.click(xp.nav('Servers'));
  await s.click(`//button[@aria-label=${lit(`Delete ${long}`)}]`);
  await s.click(xp.button('Delete server', xp.dialog('Delete server')));
  const toast = `//div[contains(@class, 'toast') and contains(., 'Ragnarok')]`;
  assert.ok(await inView(s, toast));
  await s.screenshot(shot('toast-long-name-980x640.png'));
});
