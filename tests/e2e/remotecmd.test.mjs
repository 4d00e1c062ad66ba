// Remote commands in the real window, against the Node relay of tests/remote on loopback: with the
// server's page open, the web-panel account renames the server in two steps and the reopened page
// shows the new name; the phone's backup appears as a row of the Backups tab; Activity shows both
// remote lines.
//
// Run: MAVOL_BINARY=... FAKE_GAME_SERVER=... node --test tests/e2e/remotecmd.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { createAdmin, openServer } from './lib/flows.mjs';
import { startRelayRig } from './lib/relay.mjs';
import { waitFor, xp } from './lib/rig.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';
const tab = (name) => `//div[@role='tablist']/button[normalize-space()='${name}']`;
const title = (name) => `//h1[contains(@class, 'server-title') and normalize-space()='${name}']`;

let rig, ctl, stopAll;
before(async () => {
  ({ rig, ctl, stop: stopAll } = await startRelayRig());
});
after(async () => {
  await stopAll?.();
});

test('the web panel renames a server and the phone backs it up, as the window shows', async () => {
  const s = await rig.open();
  await createAdmin(s);
  const games = await s.call('GetGames');
  const created = await s.call('CreateServer', { name: 'Remote World', gameId: games.value[0].id });
  assert.equal(created.error, undefined);
  const server = created.value;

  // Remote access on, a phone paired and the account enrolled, through the window's operations.
  assert.equal((await s.call('SetRemoteAccess', true)).error, undefined);
  await waitFor('the relay', async () => (await s.call('GetRemoteAccess')).value?.connected === true);
  const phone = await ctl({ cmd: 'pair', name: 'Test phone' });
  await waitFor('the pairing request', async () =>
    (await s.call('AnswerRemotePairing', phone.reqId, true)).error === undefined);
  const account = 'E'.repeat(22);
  const { token } = await ctl({ cmd: 'enrollToken', account, email: 'e@example.com' });
  assert.equal((await s.call('EnrollAccount', token)).error, undefined);
  const panel = `acct_${account.slice(0, 16)}`;

  const ask = async (id, req) => (await ctl({ cmd: 'request', id, req })).replies[0];
  const twoSteps = async (id, req) => {
    const first = await ask(id, req);
    assert.equal(first.ok, true, first.error);
    assert.ok(first.confirm, JSON.stringify(first));
    const second = await ask(id, { ...req, confirm: first.confirm.nonce });
    assert.equal(second.ok, true, second.error);
    return second;
  };

  await openServer(s, 'Remote World');
  const renamed = await twoSteps(panel, { op: 'settings_set', server: server.id, args: { name: 'Renamed World' } });
  assert.deepEqual(renamed.data, { message: 'Saved.' });
  await openServer(s, 'Renamed World');
  await s.el(title('Renamed World'));

  const backup = await twoSteps(phone.reqId, { op: 'backup', server: server.id });
  await s.click(tab('Backups'));
  await s.el(`//li[contains(@class, 'list-row')][span[normalize-space()='${backup.data.file}']]`);
  await s.screenshot(path.join(shots, 'remote-commands-backups.png'));

  await s.click(xp.nav('Activity'));
  await s.el(xp.text('Remote (Mavol account (e@example.com)): changed settings of "Remote World"'));
  await s.el(xp.text('Remote (Test phone): backed up "Renamed World"'));
  await s.screenshot(path.join(shots, 'remote-commands-activity.png'));
});
