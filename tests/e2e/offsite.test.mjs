// Offsite copies in the real window: the Backups tab's card set up for an S3-compatible store
// (s3rver behind the signature-checking front of tests/offsite/node, over https), tested, saved,
// and a new backup copied there, its outcome shown on the tab that made it; then an SFTP server (OpenSSH's sshd, as root) tested from the
// same card.
//
// Run: MAVOL_BINARY=... FAKE_GAME_SERVER=... node --test tests/e2e/offsite.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { createAdmin, openServer } from './lib/flows.mjs';
import { startRig, waitFor, xp } from './lib/rig.mjs';
import { makeTestCA } from './lib/testca.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';

const peers = [];
// A peer process that prints one JSON line once it serves.
async function startPeer(argv) {
  const p = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
  peers.push(p);
  const line = await new Promise((resolve, reject) => {
    p.on('exit', (code) => reject(new Error(`${argv.join(' ')} ended (${code})`)));
    readline.createInterface({ input: p.stdout }).once('line', resolve);
  });
  return JSON.parse(line);
}

let rig, work, front;
before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'mavol-e2e-offsite-'));
  const tls = makeTestCA(work);
  fs.mkdirSync(path.join(work, 'store'));
  front = await startPeer(['node', '--openssl-legacy-provider', path.join(root, 'tests/offsite/node/s3_front.js'),
    '--cert', tls.cert, '--key', tls.key, '--dir', path.join(work, 'store'), '--bucket', 'bkt',
    '--access', 'AK', '--secret', 'SK/secret', '--region', 'eu-test-1']);
  rig = await startRig({ env: { MAVOL_TEST_CA: tls.ca } });
});
after(async () => {
  await rig?.stop();
  for (const p of peers.reverse()) {
    if (p.exitCode !== null) continue;
    const ended = new Promise((r) => p.once('exit', r));
    p.kill('SIGTERM');
    await ended;
  }
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function frontState() {
  const res = await fetch(`http://127.0.0.1:${front.control}/ctl`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ cmd: 'objects' }),
  });
  return res.json();
}

const tab = (name) => `//div[@role='tablist']/button[normalize-space()='${name}']`;
const card = `//div[contains(concat(' ', @class, ' '), ' card ')][.//h2[starts-with(normalize-space(), 'Offsite copies')]]`;
const title = (text) => `${card}//h2[normalize-space()='${text}']`;
const kind = (label) => `${xp.field('Type', card)}/option[normalize-space()='${label}']`;

test('the offsite card sets up S3, copies a new backup there, and tests an SFTP server', async (t) => {
  const s = await rig.open();
  await createAdmin(s);
  const games = await s.call('GetGames');
  const created = await s.call('CreateServer', { name: 'Offsite World', gameId: games.value[0].id });
  assert.equal(created.error, undefined);
  fs.mkdirSync(created.value.directory, { recursive: true });
  fs.writeFileSync(path.join(created.value.directory, 'level.dat'), 'level');

  await openServer(s, 'Offsite World');
  await s.click(tab('Backups'));
  await s.el(title('Offsite copies · off'));
  await s.click(xp.button('Configure', card));
  await s.click(kind('S3 / Backblaze B2 / Cloudflare R2'));
  await s.type(xp.field('Endpoint (blank = AWS)', card), `https://127.0.0.1:${front.port}`);
  await s.type(xp.field('Region (auto for R2)', card), 'eu-test-1');
  await s.type(xp.field('Bucket', card), 'bkt');
  await s.type(xp.field('Access key ID', card), 'AK');
  await s.type(xp.field('Secret access key', card), 'SK/secret');
  await s.type(xp.field('Folder (e.g. mavol)', card), 'mavol');
  // The form's buttons keep clear of the note under them.
  const [buttons, note] = await s.execute(
    'return [arguments[0], arguments[1]].map((e) => { const r = e.getBoundingClientRect(); return [r.top, r.bottom]; });',
    { 'element-6066-11e4-a52e-4f735466cecf': await s.el(xp.button('Save', card)) },
    { 'element-6066-11e4-a52e-4f735466cecf': await s.el(xp.text('Credentials are encrypted on this PC and never shown again.', card)) },
  );
  assert.ok(buttons[1] <= note[0], `the form's buttons ${buttons} reach into the note under them ${note}`);
  await s.click(xp.button('Test', card));
  await s.el(xp.text('Connected — test file uploaded and removed.'));
  await s.click(xp.button('Save', card));
  await s.el(xp.text('Offsite backups on — every new backup is copied offsite.'));
  await s.el(title('Offsite copies · S3-compatible'));
  await s.screenshot(path.join(shots, 'offsite-card-s3.png'));

  await s.click(xp.button('Create backup'));
  await s.el(xp.text('Backup created.'));
  const name = (await s.call('GetBackups', created.value.id)).value[0].filename;
  await waitFor('the offsite copy', async () =>
    (await frontState()).objects.some((o) => o.key === `mavol/${name}`));
  // The tab stays open: the card follows the copy of the backup made on it.
  const line = await s.el(xp.text(`✓ Offsite copy uploaded: mavol/${name}`, card));
  // The button beside the title keeps clear of the status line under it.
  const [button, status] = await s.execute(
    'return [arguments[0], arguments[1]].map((e) => { const r = e.getBoundingClientRect(); return [r.top, r.bottom]; });',
    { 'element-6066-11e4-a52e-4f735466cecf': await s.el(xp.button('Close', card)) },
    { 'element-6066-11e4-a52e-4f735466cecf': line },
  );
  assert.ok(button[1] <= status[0], `the card's button ${button} reaches into its status line ${status}`);
  await s.screenshot(path.join(shots, 'offsite-card-uploaded.png'));

  if (process.getuid() !== 0 || !fs.existsSync('/usr/sbin/sshd')) {
    t.skip('the SFTP half needs root and sshd');
    return;
  }
  fs.chmodSync(work, 0o755); // the SFTP user's home folder lies below it
  const sshDir = fs.mkdtempSync(path.join(work, 'sshd-'));
  const ssh = await startPeer([path.join(root, 'scripts/sshd-peer'), sshDir]);
  // The form saved above is still open on the same tab.
  await s.click(kind('SFTP server'));
  await s.type(xp.field('Host', card), '127.0.0.1');
  await s.type(xp.field('Port', card), String(ssh.port));
  await s.type(xp.field('Username', card), ssh.user);
  await s.type(xp.field('Password', card), ssh.password);
  await s.click(xp.button('Test', card));
  await s.el(xp.text(`Connected. Server key ${ssh.fingerprint}`));
  assert.match(ssh.fingerprint, /^SHA256:[A-Za-z0-9+/]{43}$/);
  await s.screenshot(path.join(shots, 'offsite-card-sftp.png'));
});
