// Adopting an existing server in the real window: the import dialog scans a Minecraft: Java
// Edition folder, shows what it found and imports it; a Sons of the Forest server started from
// the window writes its first-run files into the home folder; and at the smallest window the
// warning that a folder lies inside a managed server's is in view above the dialog's buttons.
//
// Run: MAVOL_BINARY=build/<dir>/mavol FAKE_GAME_SERVER=build/<dir>/.../fake_game_server \
//        node --test tests/e2e/import.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { createAdmin, fakeGameServer, openServer, writeLaunchScript } from './lib/flows.mjs';
import { Key, startRig, waitFor, xp } from './lib/rig.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';

let rig, home;
before(async () => {
  fakeGameServer();
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'mavol-e2e-home-'));
  rig = await startRig({ env: { HOME: home } });
});
after(async () => {
  await rig?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('the import dialog scans a Java server folder and imports it where it is', async () => {
  const s = await rig.open();
  await createAdmin(s);

  const folder = path.join(home, 'servers', 'old-world');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(
    path.join(folder, 'server.properties'),
    'motd=Blocky Land\nserver-port=25570\nmax-players=12\nenable-rcon=true\nrcon.port=25580\nrcon.password=hunter2\n',
  );
  fs.writeFileSync(path.join(folder, 'eula.txt'), 'eula=false\n');
  fs.writeFileSync(path.join(folder, 'paper.jar'), 'jar');

  await s.click(xp.nav('Servers'));
  await s.click(xp.button('Import existing'));
  const dialog = xp.dialog('Import an existing server');
  const field = `${dialog}//input[@placeholder='/home/me/servers/my-world']`;
  await s.type(field, `  ${folder}  `);
  await s.press(field, Key.ENTER);
  await s.el(xp.text('Detected from: server.properties and a server .jar', dialog));
  await s.el(`${xp.field('Game', dialog)}/option[normalize-space()='Minecraft: Java Edition (detected)']`);
  await s.el(
    xp.text(
      'Read from server.properties, eula.txt. RCON password found — it will be stored encrypted when you import (port 25580)',
      dialog,
    ),
  );
  assert.equal(await s.value(xp.field('Server name', dialog)), 'Blocky Land');
  assert.equal(await s.value(xp.field('Port', dialog)), '25570');
  assert.equal(await s.value(xp.field('Max players', dialog)), '12');
  await s.el(xp.text('Check before you start it', dialog));
  await s.el(xp.containing("eula.txt doesn't say eula=true.", dialog));
  await s.el(xp.containing('Rename your server jar (for example paper.jar) to server.jar.', dialog));
  await s.click(`${dialog}//label[span[normalize-space()="Copy into Mavol's servers folder"]]/input`);
  await s.el(xp.containing('to copy. This can take a while.', dialog));
  await s.click(`${dialog}//label[span[normalize-space()='Use the folder where it is (recommended)']]/input`);
  await s.screenshot(path.join(shots, 'import-dialog.png'));

  await s.click(xp.button('Import server', dialog));
  await s.el(xp.text('Imported “Blocky Land”.'));
  await s.el("//h1[contains(@class, 'server-title') and normalize-space()='Blocky Land']");
  await s.screenshot(path.join(shots, 'import-server-page.png'));

  const server = (await s.call('GetServers')).value.find((x) => x.name === 'Blocky Land');
  assert.equal(server.directory, folder);
  assert.equal(server.port, 25570);
  assert.equal(await s.call('GetServerSetting', server.id, 'rcon_password').then((r) => r.value), '••••••••');
  const activity = (await s.call('GetActivity', 50)).value.map((l) => l.message);
  assert.ok(activity.includes(`Server imported (in place): Blocky Land from ${folder}`), JSON.stringify(activity));
});

test('a Sons of the Forest server started from the window writes its first-run files', async () => {
  const s = rig.session;
  const games = (await s.call('GetGames')).value;
  const sotf = games.find((g) => g.slug === 'sons-of-the-forest');
  // Its files are the test's own, so the start runs no SteamCMD update.
  const updated = await s.call('UpdateGame', { ...sotf, executableLinux: 'run.sh', requiresSteamCmd: false });
  assert.equal(updated.error, undefined);

  await s.click(xp.nav('Servers'));
  await s.click(xp.button('New server'));
  const create = xp.dialog('New server');
  await s.type(xp.field('Server name', create), 'Forest Camp');
  await s.click(`${xp.field('Game', create)}/option[normalize-space()='Sons of the Forest']`);
  await s.type(xp.field('Max players', create), '4');
  await s.click(xp.button('Create server', create));
  await s.el("//div[contains(@class, 'server-name') and normalize-space()='Forest Camp']");
  const server = (await s.call('GetServers')).value.find((x) => x.name === 'Forest Camp');
  writeLaunchScript(server.directory, ['--print', 'Dedicated server loaded.', '--echo']);

  await openServer(s, 'Forest Camp');
  await s.click(xp.button('Start', '//header'));
  await s.el("//h1[contains(@class, 'server-title')]/span[@title='running']");
  const cfgFile = path.join(home, 'AppData/LocalLow/Endnight/SonsOfTheForestDS/dedicatedserver.cfg');
  await waitFor('the first-run file', async () => fs.existsSync(cfgFile));
  const cfg = JSON.parse(fs.readFileSync(cfgFile, 'utf8'));
  assert.equal(cfg.ServerName, 'Forest Camp');
  assert.equal(cfg.GamePort, 8766);
  assert.equal(cfg.QueryPort, 8767);
  assert.equal(cfg.MaxPlayers, 4);
  assert.ok(fs.existsSync(path.join(home, 'AppData/LocalLow/Endnight/SonsOfTheForestDS/ownerswhitelist.txt')));
  assert.equal(await s.find(xp.containing('Mavol: bootstrap warning')), null);
  await s.screenshot(path.join(shots, 'sotf-running.png'));
  await s.click(xp.button('Stop', '//header'));
  await s.el("//h1[contains(@class, 'server-title')]/span[@title='stopped']");
});

test('at the smallest window the warning of a folder inside a managed server is in view before the import', async () => {
  const s = rig.session;
  const blocky = (await s.call('GetServers')).value.find((x) => x.name === 'Blocky Land');
  const inner = path.join(blocky.directory, 'plugins', 'inner');
  fs.mkdirSync(inner, { recursive: true });
  fs.writeFileSync(path.join(inner, 'server.properties'), 'motd=Inner\nserver-port=25590\n');
  fs.writeFileSync(path.join(inner, 'server.jar'), 'jar');
  await s.setWindowSize(980, 640);
  await waitFor('the window at 980x640', async () => (await s.execute('return window.innerHeight;')) <= 640);

  await s.click(xp.nav('Servers'));
  await s.click(xp.button('Import existing'));
  const dialog = xp.dialog('Import an existing server');
  const field = `${dialog}//input[@placeholder='/home/me/servers/my-world']`;
  await s.type(field, inner);
  await s.press(field, Key.ENTER);
  const warning = await s.el(xp.containing('This folder is inside the folder of your Mavol server "Blocky Land"', dialog));
  await s.el(`${xp.button('Import server', dialog)}[not(@disabled)]`);
  // Seen as the dialog opens on the scan, unscrolled: inside the dialog's view and above its buttons.
  const box = await s.execute(
    'const w = arguments[0].getBoundingClientRect(), d = arguments[0].closest("[role=dialog]");' +
      'const v = d.getBoundingClientRect(), a = d.querySelector(".actions").getBoundingClientRect();' +
      'return { scrolled: d.scrollTop, top: w.top, bottom: w.bottom, viewTop: v.top, actionsTop: a.top, window: window.innerHeight };',
    { 'element-6066-11e4-a52e-4f735466cecf': warning },
  );
  assert.ok(box.scrolled === 0 && box.top >= box.viewTop && box.bottom <= box.actionsTop && box.bottom <= box.window, JSON.stringify(box));
  await s.screenshot(path.join(shots, 'import-nested-980x640.png'));
  await s.click(xp.button('Cancel', dialog));
});
