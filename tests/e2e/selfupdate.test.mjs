// Self-update in the real window: a copy of the program, a loopback HTTPS manifest named by
// MAVOL_UPDATE_MANIFEST_URL and signed with the key the development build trusts
// (MAVOL_RELEASE_TEST_KEY_FILE). The bar appears with its notes, a time gone by is refused as an
// update time by the page and by the application, a reminder hides it, the About
// card's check finds the release, "Update now" lists a server whose players Mavol can't see, and
// "Update immediately" puts the downloaded bytes in place of the copy and closes the window.
//
// Run: MAVOL_BINARY=build/<dir>/mavol MAVOL_RELEASE_TEST_KEY_FILE=build/<dir>/release-test-key.pem \
//      FAKE_GAME_SERVER=... node --test tests/e2e/selfupdate.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

import { createAdmin, writeLaunchScript } from './lib/flows.mjs';
import { startRig, waitFor, xp } from './lib/rig.mjs';
import { makeTestCA } from './lib/testca.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';
const keyFile = process.env.MAVOL_RELEASE_TEST_KEY_FILE;
const payload = Buffer.from('#!/bin/sh\necho the new Mavol\n');
const notes = 'Faster starts.\nFewer surprises.';

let rig, server, work, program;

// The manifest of release 1.12.0, signed over the signed text's six lines.
function manifest(base) {
  const m = {
    version: '1.12.0',
    url: `${base}/agent`,
    sha256: crypto.createHash('sha256').update(payload).digest('hex'),
    notes,
    published: '2026-12-01',
  };
  const text = ['MAVOL-RELEASE-V1', m.version, m.url, m.sha256, m.notes, m.published].join('\n');
  const key = crypto.createPrivateKey(fs.readFileSync(keyFile));
  return { ...m, signature: crypto.sign(null, Buffer.from(text), key).toString('base64') };
}

function startStandIn(dir) {
  const srv = https.createServer(
    { key: fs.readFileSync(`${dir}/server.key`), cert: fs.readFileSync(`${dir}/server.pem`) },
    (req, res) => {
      const base = `https://127.0.0.1:${srv.address().port}`;
      if (req.url === '/m.json') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(manifest(base)));
      } else if (req.url === '/agent') {
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': payload.length });
        res.end(payload);
      } else {
        res.writeHead(404);
        res.end();
      }
    },
  );
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

before(async () => {
  if (!keyFile || !fs.existsSync(keyFile)) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'mavol-e2e-update-'));
  makeTestCA(work);
  server = await startStandIn(work);
  // The install replaces the running program: never the build's own.
  fs.mkdirSync(path.join(work, 'bin'));
  program = path.join(work, 'bin', 'mavol');
  fs.copyFileSync(process.env.MAVOL_BINARY, program);
  fs.chmodSync(program, 0o755);
  rig = await startRig({
    binary: program,
    env: {
      MAVOL_UPDATE_MANIFEST_URL: `https://127.0.0.1:${server.address().port}/m.json`,
      MAVOL_TEST_CA: path.join(work, 'ca.pem'),
    },
  });
});
after(async () => {
  await rig?.stop().catch(() => {});
  server?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const bar = "//div[contains(@class, 'update-bar')]";

test('the update bar, the About check, and an install that replaces the program', { skip: !keyFile && 'MAVOL_RELEASE_TEST_KEY_FILE is not set' }, async () => {
  const s = await rig.open();
  await createAdmin(s);

  // The watcher's first check, 10 s after the start.
  await s.el(xp.text('Mavol 1.12.0 is available (you have 1.11.1).', bar), 40000);
  await s.click(xp.button("What's new", bar));
  assert.equal(await s.text(`${bar}//pre`), notes);
  await s.screenshot(path.join(shots, 'update-bar.png'));

  // An update time that has gone by would install at once: refused by the page and by the application.
  await s.click(xp.button('Schedule', bar));
  const when = await s.el(xp.field('Update time', bar));
  await s.execute(
    "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;" +
      "set.call(arguments[0], '2020-01-01T04:00'); arguments[0].dispatchEvent(new Event('input', { bubbles: true }));",
    { 'element-6066-11e4-a52e-4f735466cecf': when },
  );
  await s.click(`${bar}//div[contains(@class, 'update-panel')]//button[normalize-space()='Schedule']`);
  await s.el("//div[@role='alert' and normalize-space()='Pick a valid time']");
  await s.screenshot(path.join(shots, 'update-past-time.png'));
  assert.deepEqual(await s.call('ScheduleUpdate', '2020-01-01T04:00:00Z', false), { error: 'schedule time is not in the future' });
  assert.equal((await s.call('GetSelfUpdatePrefs')).value.scheduledAt, '');
  await s.click(xp.button('Schedule', bar));
  await s.click(xp.button('Remind me later', bar));
  await s.click(xp.button('In 1 hour', bar));
  await s.el(xp.containing('Reminder set for '));
  await s.gone(bar);

  // The reminder is over; the About card's check offers the release again.
  assert.equal((await s.call('SnoozeUpdate', new Date(Date.now() - 60_000).toISOString())).error, undefined);
  await s.click(xp.nav('Settings'));
  await s.click(xp.button('Check for updates'));
  await s.el(xp.text('Mavol 1.12.0 is available — use the Update button at the top.'), 30000);
  await s.el(bar);

  // A running server whose players Mavol can't count.
  const game = await s.call('CreateGame', {
    name: 'E2E Update Game',
    executableLinux: 'run.sh',
    stopCommand: 'stop',
    defaultPort: 27017,
    consoleReadyRegex: 'Server is ready',
  });
  assert.equal(game.error, undefined);
  const created = await s.call('CreateServer', { name: 'E2E Busy', gameId: game.value.id, port: 0, maxPlayers: 8 });
  assert.equal(created.error, undefined);
  writeLaunchScript(created.value.directory, ['--game', 'e2e', '--ready', '--echo']);
  assert.equal((await s.call('StartServer', created.value.id)).error, undefined);
  await waitFor('the server running', async () => (await s.call('GetOccupiedServers')).value?.length === 1);

  await s.click(xp.button('Update now', bar));
  await s.el(xp.containing("Players are online: E2E Busy (Mavol can't see players)."));
  await s.screenshot(path.join(shots, 'update-occupied.png'));
  await s.click(xp.button('Update immediately', bar));
  await s.el(xp.text('Installing — Mavol will close and restart…', bar), 30000);

  await waitFor('the new program in place', () => fs.readFileSync(program).equals(payload), 30000);
  // The window closes on its own.
  await waitFor('the window to close', async () => {
    try {
      await s.execute('return 1;');
      return false;
    } catch {
      return true;
    }
  }, 60000);
});
