// Five servers print as fast as they can for 20 s while one of them shows its console: calls still
// answer, the program's memory stays bounded, the console catches up with what it missed, and
// status events still arrive. Prints the call latencies and the memory it saw.
//
// Run: MAVOL_BINARY=build/<dir>/mavol FAKE_GAME_SERVER=build/<dir>/.../fake_game_server \
//        node --test tests/e2e/flood.test.mjs
// MAVOL_FLOOD_SECONDS shortens or lengthens the flood (default 20).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { createAdmin, fakeGameServer, openServer, writeLaunchScript } from './lib/flows.mjs';
import { startRig, waitFor } from './lib/rig.mjs';

const seconds = Number(process.env.MAVOL_FLOOD_SECONDS || 20);
const MB = 1024 * 1024;

let rig;
before(async () => {
  fakeGameServer();
  // AddressSanitizer's quarantine of freed memory would count as the program's own.
  rig = await startRig({ env: { ASAN_OPTIONS: 'detect_leaks=0:quarantine_size_mb=16' } });
});
after(async () => {
  await rig?.stop();
});

// The program the driver started on the rig's data directory.
function programPid() {
  const binary = fs.realpathSync(process.env.MAVOL_BINARY);
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== binary) continue;
      const env = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (env.includes(`MAVOL_DATA_DIR=${rig.dataDir}`)) return Number(entry);
    } catch {
      // gone meanwhile, or not ours
    }
  }
  throw new Error('the program is not running');
}

const rss = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

test('five flooding servers leave calls answering, memory bounded and the console current', async () => {
  const s = await rig.open();
  await createAdmin(s);
  const game = await s.call('CreateGame', {
    name: 'E2E Flood Game',
    executableLinux: 'run.sh',
    stopCommand: 'stop',
    defaultPort: 27100,
    consoleReadyRegex: 'Server is ready',
  });
  assert.equal(game.error, undefined);
  const servers = [];
  for (let i = 1; i <= 5; i++) {
    const created = await s.call('CreateServer', { name: `Flood ${i}`, gameId: game.value.id, port: 27100 + i, maxPlayers: 8 });
    assert.equal(created.error, undefined);
    writeLaunchScript(created.value.directory, ['--game', 'e2e', '--ready', '--flood', '1000000000']);
    servers.push(created.value);
  }
  await openServer(s, 'Flood 1');
  await s.execute(
    "window.__skipped = 0; window.mavol.on('server:consoleskipped', (e) => { if (e.serverId === arguments[0]) window.__skipped++; });",
    servers[0].id,
  );
  const pid = programPid();
  const rssBefore = rss(pid);

  // The page times a simple call, one after the other, for `ms` milliseconds.
  const timeCalls = async (ms) => {
    const got = [];
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
      const chunk = await s.executeAsync(`
        const done = arguments[arguments.length - 1];
        const end = performance.now() + Math.min(5000, arguments[0]);
        const got = [];
        (async () => {
          while (performance.now() < end) {
            const t = performance.now();
            await window.mavol.call('GetVersion');
            got.push(performance.now() - t);
          }
          done(got);
        })();`, deadline - Date.now());
      got.push(...chunk);
    }
    return got.sort((a, b) => a - b);
  };
  const baseline = await timeCalls(3000);

  // Memory sampled from outside meanwhile.
  let rssMax = 0;
  const sampler = setInterval(() => {
    rssMax = Math.max(rssMax, rss(pid));
  }, 250);
  for (const server of servers) assert.deepEqual(await s.call('StartServer', server.id), { value: null });
  const sorted = await timeCalls(seconds * 1000);
  clearInterval(sampler);
  const skipped = await s.execute('return window.__skipped;');
  const figures = {
    baselineMedianMs: Number(quantile(baseline, 0.5).toFixed(1)),
    calls: sorted.length,
    medianMs: Number(quantile(sorted, 0.5).toFixed(1)),
    p99Ms: Number(quantile(sorted, 0.99).toFixed(1)),
    maxMs: Number(sorted.at(-1).toFixed(1)),
    rssBeforeMB: Number((rssBefore / MB).toFixed(1)),
    rssMaxMB: Number((rssMax / MB).toFixed(1)),
    reloadsOfTheShownConsole: skipped,
  };
  console.log(`flood figures: ${JSON.stringify(figures)}`);
  fs.mkdirSync(process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots', { recursive: true });
  await s.screenshot(path.join(process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots', 'flood-console.png'));

  // AddressSanitizer's shadow memory alone is most of 300 MB: a sanitized build is held to its growth.
  const sanitized = fs.readFileSync(`/proc/${pid}/maps`, 'utf8').includes('libasan');
  if (sanitized) assert.ok(rssMax - rssBefore < 100 * MB, `the program grew from ${figures.rssBeforeMB} to ${figures.rssMaxMB} MB`);
  else assert.ok(rssMax < 300 * MB, `the program grew to ${figures.rssMaxMB} MB`);
  // A hang guard only: the figures above are what to read.
  assert.ok(figures.maxMs < 10000, `a call took ${figures.maxMs} ms`);

  // The shown console keeps up: it reaches the line the server held a moment ago.
  const lineNumber = (text) => Number(/^flood line (\d+)$/.exec(text ?? '')?.[1] ?? -1);
  const kept = (await s.call('GetServerConsole', servers[0].id)).value;
  const target = lineNumber(kept.at(-1).text);
  assert.ok(target > 0, JSON.stringify(kept.at(-1)));
  const shownLast = "(//div[@role='log']//span[contains(@class, 'console-text')])[last()]";
  await waitFor('the console to catch up', async () => lineNumber(await s.text(shownLast)) >= target, 30000);

  // Status events are never what a flood drops. (A flooding server reads no stop command: it is
  // killed once the stop times out.)
  for (const server of servers) assert.deepEqual(await s.call('StopServer', server.id), { value: null });
  await s.el("//h1[contains(@class, 'server-title')]/span[@title='stopped']", 60000);
});
