// A server's life in the real window: an administrator adds a game whose Linux executable is a
// script in the server folder (running the fake game server), creates a server of it with port 0,
// starts it, watches it become running and its console fill, sends it a console command, is
// refused a second start, sees the Dashboard count it, stops it and deletes it with its files.
// At the window's smallest size every tab of a server's page can be reached and nothing scrolls
// sideways; the Schedule tab's choices are shown whole.
//
// Run: MAVOL_BINARY=build/<dir>/mavol FAKE_GAME_SERVER=build/<dir>/.../fake_game_server \
//        node --test tests/e2e/servers.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { createAdmin, fakeGameServer, openServer, writeLaunchScript } from './lib/flows.mjs';
import { Key, lit, startRig, waitFor, xp } from './lib/rig.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';

let rig;
before(async () => {
  fakeGameServer();
  rig = await startRig();
});
after(async () => {
  await rig?.stop();
});

const consoleLine = (text) =>
  `//div[@role='log']//span[contains(@class, 'console-text') and normalize-space()=${lit(text)}]`;

test('an administrator runs a server of a game added in the Library, then deletes it', async () => {
  const s = await rig.open();
  await createAdmin(s);

  // The game: its Linux executable is a script each server folder holds.
  await s.click(xp.nav('Library'));
  await s.click(xp.button('Add game'));
  const editor = xp.dialog('Add game');
  await s.type(xp.field('Name', editor), 'E2E Fake Game');
  await s.type(xp.field('Linux executable', editor), 'run.sh');
  await s.type(xp.field('Launch arguments', editor), '--game e2e --ready --echo');
  await s.type(xp.field('Stop command', editor), 'stop');
  await s.type(xp.field('Server-ready pattern', editor), 'Server is ready');
  await s.screenshot(path.join(shots, 'library-editor.png'));
  await s.click(xp.button('Save game', editor));
  await s.el(xp.text('Game saved.'));
  await s.el("//li[.//div[contains(., 'E2E Fake Game')]]");

  // The server, with port 0: the game's default port, in the folder "{id}-{slug}".
  await s.click(xp.nav('Servers'));
  await s.click(xp.button('New server'));
  const create = xp.dialog('New server');
  await s.type(xp.field('Server name', create), 'E2E World');
  await s.click(`${xp.field('Game', create)}/option[normalize-space()='E2E Fake Game']`);
  await s.type(xp.field('Port', create), '0');
  await s.click(xp.button('Create server', create));
  await s.el("//div[contains(@class, 'server-name') and normalize-space()='E2E World']");

  const listed = await s.call('GetServers');
  assert.equal(listed.error, undefined);
  const server = listed.value.find((x) => x.name === 'E2E World');
  assert.ok(server, JSON.stringify(listed.value));
  assert.equal(server.port, 27015);
  assert.equal(server.directory, path.join(rig.dataDir, 'servers', `${server.id}-e2e-world`));
  writeLaunchScript(server.directory);

  // Started from its page: running once the ready line appears, the lines in the console.
  await openServer(s, 'E2E World');
  await s.click(xp.button('Start', '//header'));
  await s.el("//h1[contains(@class, 'server-title')]/span[@title='running']");
  await s.el(consoleLine('Mavol: launching run.sh'));
  await s.el(consoleLine('Server is ready'));

  // A command typed in the console and sent with Enter goes to the server's standard input (no
  // RCON password) and its echo comes back; the field is cleared.
  const command = xp.field('Command');
  await s.type(command, 'say hello from e2e');
  await s.press(command, Key.ENTER);
  await s.el(consoleLine('> say hello from e2e'));
  await s.el(consoleLine('echo: say hello from e2e'));
  assert.equal(await s.value(command), '');
  await s.screenshot(path.join(shots, 'server-console.png'));

  // A second start while it runs.
  assert.deepEqual(await s.call('StartServer', server.id), { error: 'server is already running' });

  // The Files tab lists the folder's script.
  await s.click("//div[@role='tablist']/button[normalize-space()='Files']");
  await s.el("//*[normalize-space()='run.sh']");
  await s.screenshot(path.join(shots, 'server-files.png'));

  // The Dashboard counts it.
  await s.click(xp.nav('Dashboard'));
  const runningFigure =
    "//div[@class='figure'][div[@class='figure-label' and normalize-space()='Running']]/div[@class='figure-value']";
  await waitFor('the running count', async () => (await s.text(runningFigure)) === '1');
  await s.el("//ul[@class='list']//span[normalize-space()='E2E World']");
  await s.screenshot(path.join(shots, 'dashboard.png'));

  // Stopped from its row, then deleted with its files.
  await s.click(xp.nav('Servers'));
  const row = "//li[.//div[contains(@class, 'server-name') and normalize-space()='E2E World']]";
  await s.el(`${row}//button[normalize-space()='Stop']`);
  await s.screenshot(path.join(shots, 'servers-running.png'));
  await s.click(xp.button('Stop', row));
  await s.el(`${row}//span[@class='pill' and normalize-space()='stopped']`);
  await s.click("//button[@aria-label='Delete E2E World']");
  const del = xp.dialog('Delete server');
  await s.click(`${del}//label[span[contains(., 'delete the server')]]/input`);
  await s.click(xp.button('Delete server', del));
  await s.el("//h2[normalize-space()='No servers yet']");
  assert.equal(fs.existsSync(server.directory), false);
});

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Nothing on the page is wider than the window: neither the document nor the main area scrolls sideways.
const noSidewaysScroll = (s) =>
  s.execute(
    'const d = document.scrollingElement, m = document.querySelector(".main");' +
      'return { doc: [d.scrollWidth, d.clientWidth], main: m ? [m.scrollWidth, m.clientWidth] : [0, 0] };',
  );

test('every tab is reachable at the smallest window without a sideways scroll, and the new-task row reads whole', async () => {
  const s = rig.session;
  const games = await s.call('GetGames');
  const made = await s.call('CreateServer', { name: 'Tabbed World', gameId: games.value[0].id, port: 0, maxPlayers: 10 });
  assert.equal(made.error, undefined);
  await s.click(xp.nav('Dashboard')); // the Servers page reads its list when it opens
  await openServer(s, 'Tabbed World');
  const tabs = "//div[@role='tablist']/button";
  const names = [];
  for (const id of await s.findAll(tabs)) names.push(await s.req('GET', `/element/${id}/text`));
  assert.deepEqual(names, ['Console', 'Players', 'Performance', 'Connect', 'Files', 'Settings', 'Schedule', 'Snapshots', 'Mods', 'Backups']);

  for (const [width, height] of [
    [1280, 820],
    [980, 640],
  ]) {
    const size = `${width}x${height}`;
    await s.setWindowSize(width, height);
    await waitFor(`the window at ${size}`, async () => (await s.execute('return window.innerWidth;')) <= width);
    for (const name of names) {
      const tab = `//div[@role='tablist']/button[normalize-space()=${lit(name)}]`;
      // In the window as it stands, without scrolling sideways to it.
      const box = await s.execute('const r = arguments[0].getBoundingClientRect(); return [r.left, r.right, window.innerWidth];', {
        [ELEMENT]: await s.el(tab),
      });
      assert.ok(box[0] >= 0 && box[1] <= box[2], `${name} tab at ${size}: ${box}`);
      await s.click(tab);
      await s.el(`${tab}[@aria-selected='true']`);
      const { doc, main } = await noSidewaysScroll(s);
      assert.ok(doc[0] <= doc[1] && main[0] <= main[1], `${name} tab at ${size} scrolls sideways: ${JSON.stringify({ doc, main })}`);
      await s.screenshot(path.join(shots, `server-${name.toLowerCase()}-${size}.png`));
    }

    // Each choice of the new-task row is at least as wide as its longest option's text.
    await s.click(`//div[@role='tablist']/button[normalize-space()='Schedule']`);
    await s.click(`${xp.field('Task type')}/option[normalize-space()='Restart with countdown']`);
    await s.el(xp.field('min warnings'));
    const clipped = await s.execute(
      'const out = [];' +
        'for (const sel of document.querySelectorAll(".task-form select")) {' +
        '  const probe = document.createElement("span"); probe.style.font = getComputedStyle(sel).font; probe.style.whiteSpace = "pre";' +
        '  document.body.appendChild(probe);' +
        '  for (const o of sel.options) { probe.textContent = o.text; if (sel.clientWidth < probe.getBoundingClientRect().width) out.push(o.text); }' +
        '  probe.remove();' +
        '  const r = sel.getBoundingClientRect(); if (r.right > window.innerWidth) out.push(`${sel.ariaLabel} outside`);' +
        '}' +
        'return out;',
    );
    assert.deepEqual(clipped, [], `clipped at ${size}`);
    const { doc, main } = await noSidewaysScroll(s);
    assert.ok(doc[0] <= doc[1] && main[0] <= main[1], `Schedule tab at ${size} scrolls sideways`);
    await s.execute("document.querySelector('.task-form').scrollIntoView({ block: 'center' });");
    await s.screenshot(path.join(shots, `schedule-new-task-${size}.png`));
  }
});
