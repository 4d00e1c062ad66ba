// The Connect tab in the real window, on a test LAN with a real miniupnpd: the program, its
// display and its driver all run inside a network namespace of their own, so the router's search
// never leaves this machine. The public-address service is a closed loopback port: the tab says the
// address was not found and why, with Copy beside the LAN address only. Opening the port maps it on
// the router, closing removes it; no firewall card shows on Linux, and the Settings page's firewall
// card offers no modes there.
//
// Run: MAVOL_BINARY=build/<dir>/mavol node --test tests/e2e/connect.test.mjs (root, or a machine
// that allows unprivileged user namespaces; elsewhere the test is skipped).
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { createAdmin, openServer } from './lib/flows.mjs';
import { lit, startRig, xp } from './lib/rig.mjs';

const here = fileURLToPath(import.meta.url);
const homeNetwork = path.join(path.dirname(here), '../support/homenet/home_network.sh');
const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';
const shot = (name) => path.join(shots, name);

if (!process.env.MAVOL_HOME_NET) {
  // Outside: run this file again inside a namespace with the test LAN and its router.
  test('the Connect tab on a test LAN', (t) => {
    const unshare = process.getuid() === 0 ? ['-n'] : ['-Urn'];
    // The inner run is a test process of its own, not a child of this runner.
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const r = spawnSync('unshare', [...unshare, 'sh', homeNetwork, 'run', process.execPath, '--test-reporter=spec', here], {
      stdio: 'inherit',
      env: { ...env, MAVOL_HOME_NET: '1' },
    });
    if (r.status === 77 || (r.status === 1 && r.error)) {
      t.skip('needs root or unprivileged user namespaces, miniupnpd and nft (scripts/install-deps)');
      return;
    }
    assert.equal(r.status, 0);
  });
} else {
  let rig;
  before(async () => {
    rig = await startRig();
  });
  after(async () => {
    await rig?.stop();
  });

  const tab = (name) => `//div[@role='tablist']/button[normalize-space()=${lit(name)}]`;
  const mappedPorts = () =>
    execFileSync('upnpc', ['-l'], { stdio: ['ignore', 'pipe', 'ignore'] })
      .toString()
      .split('\n')
      .map((l) => l.match(/^\s*\d+\s+(TCP|UDP)\s+(\d+)->192\.168\.77\.2:(\d+)/))
      .filter(Boolean)
      .map((m) => `${m[1]} ${m[2]}`)
      .sort();

  test('says a failed address lookup, opens and closes a server port, and offers no firewall modes', async () => {
    const s = await rig.open();
    await createAdmin(s);
    const game = (await s.call('GetGames')).value.find((g) => g.slug === 'cs2');
    const made = await s.call('CreateServer', { name: 'LAN Party', gameId: game.id, port: 27015, maxPlayers: 8, launchArgs: '' });
    assert.equal(made.error, undefined);

    await openServer(s, 'LAN Party');
    await s.click(tab('Connect'));
    await s.el(xp.text('Not open'));
    await s.el(xp.text('192.168.77.2:27015'));
    const row = (label) => `//div[contains(@class, 'row')][div[normalize-space()=${lit(label)}]]`;
    await s.el(xp.text('not found', row('Friends connect to')));
    await s.el(xp.containing("Mavol couldn't find this PC's public address: "));
    await s.el(xp.button('Copy', row('On your LAN')));
    assert.equal((await s.findAll(xp.button('Copy', row('Friends connect to')))).length, 0);
    assert.equal(await s.execute("return document.body.textContent.includes('detecting…');"), false);
    assert.equal(await s.execute("return document.body.textContent.includes('Windows Firewall');"), false);
    await s.screenshot(shot('connect-lookup-failed.png'));
    await s.click(xp.button('Open to internet'));
    await s.el(xp.text('Port 27015 is now open on your router.'), 30000);
    await s.el(xp.text('Port open'));
    await s.el(xp.text('45.67.89.10:27015'));
    assert.deepEqual(mappedPorts(), ['TCP 27015', 'UDP 27015']);
    await s.screenshot(shot('connect-open.png'));

    await s.click(xp.button('Close port'));
    await s.el(xp.text('Port closed.'), 30000);
    await s.el(xp.text('Not open'));
    assert.deepEqual(mappedPorts(), []);

    await s.click(xp.nav('Settings'));
    await s.el(xp.containing("Mavol doesn't change the firewall on Linux."));
    assert.equal((await s.findAll(`${xp.card('Firewall')}//input[@type='radio']`)).length, 0);
    assert.equal(await s.execute("return document.body.textContent.includes('Windows Firewall');"), false);
    await s.screenshot(shot('settings-firewall.png'));
  });
}
