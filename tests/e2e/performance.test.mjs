// The Performance tab in the real window, over rows written into the store with sqlite3 while
// the program is not running: three charts, a line in two pieces around a gap, unknown player
// counts, the crash line with its hint and its entry under "Crashes and restarts", the 24 h and
// 7 d ranges; a stopped server without rows; and one real run of a server started through a
// wrapper script, whose child's CPU use the Servers page shows.
//
// Run: MAVOL_BINARY=... FAKE_GAME_SERVER=... node --test tests/e2e/performance.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { createAdmin, fakeGameServer, openServer } from './lib/flows.mjs';
import { lit, startRig, waitFor, xp } from './lib/rig.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';

let rig;
before(async () => {
  fakeGameServer();
  rig = await startRig();
});
after(async () => {
  await rig?.stop();
});

const chart = (title) => `//div[@role='group' and @aria-label=${lit(title)}]`;
const tab = (name) => xp.button(name, "//div[@role='tablist']");

// Raw rows every 15 s: 20 minutes with unknown player counts, a 10-minute gap, then 10 minutes
// with two players; and a crash inside the gap.
function seed(dbFile, serverId, now) {
  const rows = [];
  for (let ts = now - 2400; ts <= now - 1200; ts += 15) rows.push(`(${serverId}, ${ts}, 0, 25.5, 300, NULL)`);
  for (let ts = now - 600; ts <= now - 30; ts += 15) rows.push(`(${serverId}, ${ts}, 0, 80, 420, 2)`);
  const sql =
    `INSERT INTO metrics (server_id, ts, res, cpu, mem_mb, players) VALUES ${rows.join(', ')};` +
    `INSERT INTO server_events (server_id, ts, kind, detail) VALUES (${serverId}, ${now - 900}, 'crash', 'exit code 3');`;
  execFileSync('sqlite3', [dbFile, sql]);
}

test('charts over stored rows, the stopped hint, and a wrapper-started server on the Servers page', async () => {
  let s = await rig.open();
  await createAdmin(s);
  const games = (await s.call('GetGames')).value;
  const made = [];
  for (const name of ['E2E Graphs', 'E2E Empty']) {
    const r = await s.call('CreateServer', { name, gameId: games[0].id, port: 0, maxPlayers: 8 });
    assert.equal(r.error, undefined);
    made.push(r.value);
  }
  const [graphs, empty] = made;

  // Rows go in while the program is down.
  await rig.close();
  const now = Math.floor(Date.now() / 1000);
  seed(path.join(rig.dataDir, 'mavol.db'), graphs.id, now);
  s = await rig.open();
  await s.type(xp.field('Username'), 'admin');
  await s.type(xp.field('Password'), 'secret-pass');
  await s.click("//form//button[@type='submit']");
  await s.el(xp.nav('Dashboard'));

  await openServer(s, 'E2E Graphs');
  await s.click(tab('Performance'));
  for (const title of ['CPU', 'Memory', 'Players']) await s.el(`${chart(title)}//*[name()='svg' and @viewBox='0 0 760 150']`);
  const lines = async (title) => (await s.findAll(`${chart(title)}//*[name()='polyline']`)).length;
  assert.equal(await lines('CPU'), 2, 'two pieces around the gap');
  assert.equal(await lines('Players'), 1, 'unknown counts are blank');
  assert.equal(await s.text(`${chart('CPU')}//span[contains(@class, 'perf-corner')]`), 'latest: 80%');
  await s.el(xp.text('Blank stretches mean the count was unknown, not zero.'));
  const hint = await s.execute(
    "return document.querySelector('[aria-label=\"CPU\"] line.perf-event-crash title').textContent;",
  );
  assert.match(hint, /^Crash \S.* \d\d:\d\d( [AP]M)? — exit code 3$/); // the pages' one date and time form
  const entry = await s.text("//ul[@class='perf-events']/li");
  assert.match(entry, /^Crash — \S.* \d\d:\d\d( [AP]M)? \(exit code 3\)$/);
  assert.equal(await s.text(`(${chart('CPU')}//*[name()='text' and contains(@class, 'perf-time')])[5]`), 'now');
  await s.screenshot(path.join(shots, 'performance-1h.png'));

  await s.click(xp.button('24h'));
  await waitFor('the day view', async () => (await s.find(`${chart('CPU')}//*[name()='polyline']`)) !== null);
  assert.equal(await lines('CPU'), 2);
  await s.click(xp.button('7d'));
  await waitFor('weekday labels', async () =>
    /^[A-Z][a-z]{2} \d\d:00( [AP]M)?$/.test(await s.text(`(${chart('CPU')}//*[name()='text' and contains(@class, 'perf-time')])[1]`)),
  );
  await s.screenshot(path.join(shots, 'performance-7d.png'));

  // A stopped server that never ran.
  await openServer(s, 'E2E Empty');
  await s.click(tab('Performance'));
  await s.el("//p[normalize-space()='No data for this range yet. Start the server to record performance.']");

  // A real run through a wrapper script whose child does the work: its CPU reaches the page.
  const game = await s.call('CreateGame', {
    name: 'E2E Wrapped Game',
    executableLinux: 'start.sh',
    stopCommand: 'stop',
    defaultPort: 27020,
    consoleReadyRegex: 'Server is ready',
  });
  assert.equal(game.error, undefined);
  const wrapped = (await s.call('CreateServer', { name: 'E2E Wrapped', gameId: game.value.id, port: 0, maxPlayers: 4 })).value;
  fs.mkdirSync(wrapped.directory, { recursive: true });
  // No exec: the shell stays the group's leader and the burning server is its child.
  fs.writeFileSync(
    path.join(wrapped.directory, 'start.sh'),
    `#!/bin/sh\n'${fakeGameServer()}' --game e2e --ready --alloc 64 --burn-cpu 60000 --wait\n`,
    { mode: 0o755 },
  );
  assert.equal((await s.call('StartServer', wrapped.id)).error, undefined);
  await s.click(xp.nav('Servers'));
  const row = `//li[contains(@class, 'server-row')][.//div[contains(concat(' ', @class, ' '), ' server-name ') and normalize-space()='E2E Wrapped']]`;
  const cpu = `${row}//div[@class='readout'][span[normalize-space()='CPU']]/span[contains(@class, 'mono')]`;
  const reading = await waitFor(
    'a CPU reading of the wrapped child',
    async () => {
      const m = /^(\d+)%$/.exec(await s.text(cpu));
      return m && Number(m[1]) >= 50 ? Number(m[1]) : null;
    },
    30000,
  );
  assert.ok(reading >= 50, `${reading}%`);
  await s.screenshot(path.join(shots, 'performance-servers-page.png'));
  assert.equal((await s.call('StopServer', wrapped.id)).error, undefined);
});
