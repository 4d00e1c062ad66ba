// Remote access in the real window, against the Node relay of tests/remote on loopback: switched
// on, the status reads Connected; "Pair a phone" shows a QR code that an independent decoder reads
// as the pairing link; the test phone uses the code, the approval shows the same match number,
// "Allow" lists the phone; its two-step "start" starts a server and Activity shows it; "Remove"
// and the phone's next request gets no answer.
//
// Run: MAVOL_BINARY=... FAKE_GAME_SERVER=... node --test tests/e2e/remote.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

import { createAdmin, fakeGameServer, writeLaunchScript } from './lib/flows.mjs';
import { relayNodeDir, startRelayRig } from './lib/relay.mjs';
import { waitFor, xp } from './lib/rig.mjs';

const require = createRequire(path.join(relayNodeDir, 'relay.js'));
const jsQR = require('jsqr');
const { PNG } = require('pngjs');
const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';

let rig, ctl, stopAll;
before(async () => {
  fakeGameServer();
  ({ rig, ctl, stop: stopAll } = await startRelayRig());
});
after(async () => {
  await stopAll?.();
});

test('a phone pairs from the QR code, starts a server in two steps and loses access on removal', async () => {
  const s = await rig.open();
  await createAdmin(s);
  const game = await s.call('CreateGame', {
    name: 'E2E Remote Game',
    executableLinux: 'run.sh',
    stopCommand: 'stop',
    defaultPort: 27017,
    consoleReadyRegex: 'Server is ready',
  });
  const created = await s.call('CreateServer', { name: 'E2E Remote', gameId: game.value.id, port: 0, maxPlayers: 8 });
  const server = created.value;
  writeLaunchScript(server.directory, ['--game', 'e2e', '--ready', '--echo']);

  await s.click(xp.nav('Settings'));
  const card = xp.card('Remote access (phone)');
  await s.click(xp.checkbox('Off', card));
  await s.el(xp.text('Status: Connected', card));
  await s.el(xp.text('None yet.', card));
  await s.screenshot(path.join(shots, 'remote-account-cards.png'));

  await s.click(xp.button('Pair a phone', card));
  await s.el(xp.text('123456', card));
  await s.el(xp.text("Scan with your phone's camera, or open app.test and enter:", card));
  const src = await s.execute(`return document.querySelector("img[alt='Pairing QR code']").src`);
  const png = PNG.sync.read(Buffer.from(src.replace('data:image/png;base64,', ''), 'base64'));
  assert.equal(png.width, 320);
  const decoded = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  const hello = (await ctl({ cmd: 'state' })).hello;
  assert.equal(decoded?.data, `https://app.test/#pair=${hello.install}.123456.${hello.hostPub}`);
  await s.screenshot(path.join(shots, 'remote-pairing-code.png'));

  // The phone uses the code: the approval shows the number the phone computed.
  const phone = await ctl({ cmd: 'pair', name: 'Test phone' });
  const dialog = "//div[@role='dialog']";
  await s.el(xp.text('Allow "Test phone" to use Mavol?', dialog));
  await s.el(xp.text(phone.match, dialog));
  await s.screenshot(path.join(shots, 'remote-approval.png'));
  await s.click(xp.button('Allow', dialog));
  await s.el(xp.text('"Test phone" can now use Mavol from anywhere.'));
  await s.el(xp.text('Test phone', card));
  await s.gone(xp.text('123456', card));

  // Two steps: the first asks, the second starts the server.
  const ask = async (req, extra = {}) => (await ctl({ cmd: 'request', id: phone.reqId, req, ...extra })).replies;
  const [first] = await ask({ op: 'start', server: server.id });
  assert.equal(first.ok, true);
  assert.equal(first.confirm.message, 'Start "E2E Remote"?');
  const [second] = await ask({ op: 'start', server: server.id, confirm: first.confirm.nonce });
  assert.equal(second.ok, true, second.error);
  await s.click(xp.nav('Activity'));
  await s.el(xp.text('Remote (Test phone): started "E2E Remote"'));
  const [servers] = await ask({ op: 'servers' });
  assert.equal(servers.data[0].running, true, JSON.stringify(servers));

  // Removed: the phone's next request gets no answer.
  await s.click(xp.nav('Settings'));
  await s.click(xp.button('Remove', card));
  await s.click(xp.button('Remove', dialog));
  await s.el(xp.text('None yet.', card));
  assert.deepEqual(await ask({ op: 'hello' }, { timeoutMs: 1500 }), []);
  await s.call('StopServer', server.id);
});
