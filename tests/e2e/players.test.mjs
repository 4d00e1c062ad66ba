// Players in the real window: a Counter-Strike: Source server from the catalogue, run by the fake
// game server, with an RCON stand-in written here on the server's own port (Source RCON shares
// the game port). A console join line fills the Players tab at once; Kick from the table reaches
// the stand-in and toasts; the history lists the player.
//
// Run: MAVOL_BINARY=... FAKE_GAME_SERVER=... node --test tests/e2e/players.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';

import { createAdmin, fakeGameServer, openServer, writeLaunchScript } from './lib/flows.mjs';
import { startRig, waitFor, xp } from './lib/rig.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';
const PASSWORD = 'e2e-rcon-pass';

// A Source RCON server: packets are size, id, type (little-endian int32), body, two NULs.
// Authentication (type 3) is answered with type 2 and the id, or -1 for a wrong password; every
// command (type 2) is recorded and answered with an empty response value (type 0).
function startRconStandIn() {
  const commands = [];
  const packet = (id, type, body) => {
    const b = Buffer.from(body, 'utf8');
    const out = Buffer.alloc(14 + b.length);
    out.writeInt32LE(10 + b.length, 0);
    out.writeInt32LE(id, 4);
    out.writeInt32LE(type, 8);
    b.copy(out, 12);
    return out;
  };
  const server = net.createServer((sock) => {
    let buf = Buffer.alloc(0);
    let authed = false;
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      while (buf.length >= 4) {
        const size = buf.readInt32LE(0);
        if (buf.length < 4 + size) break;
        const id = buf.readInt32LE(4);
        const type = buf.readInt32LE(8);
        const body = buf.subarray(12, 4 + size - 2).toString('utf8');
        buf = buf.subarray(4 + size);
        if (type === 3) {
          authed = body === PASSWORD;
          sock.write(packet(authed ? id : -1, 2, ''));
        } else if (type === 2 && authed) {
          commands.push(body);
          sock.write(packet(id, 0, ''));
        }
      }
    });
    sock.on('error', () => {});
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({ port: server.address().port, commands, stop: () => new Promise((r) => server.close(r)) }),
    );
  });
}

let rig, rcon;
before(async () => {
  fakeGameServer();
  [rig, rcon] = await Promise.all([startRig(), startRconStandIn()]);
});
after(async () => {
  await Promise.all([rig?.stop(), rcon?.stop()]);
});

test('a joined player fills the Players tab, is kicked from it, and stays in the history', async () => {
  const s = await rig.open();
  await createAdmin(s);

  // The catalogue's Counter-Strike: Source, pointed at a script in the server folder.
  const games = (await s.call('GetGames')).value;
  const css = games.find((g) => g.slug === 'cs-source');
  assert.ok(css);
  // Its files are the test's own, so the start runs no SteamCMD update.
  const updated = await s.call('UpdateGame', { ...css, executableLinux: 'run.sh', launchArgs: '', requiresSteamCmd: false });
  assert.equal(updated.error, undefined);
  const created = await s.call('CreateServer', { name: 'E2E Dust', gameId: css.id, port: rcon.port, maxPlayers: 16 });
  assert.equal(created.error, undefined);
  const server = created.value;
  assert.equal((await s.call('SetServerSetting', server.id, 'rcon_password', PASSWORD)).error, undefined);
  writeLaunchScript(server.directory, ['--game', 'cs-source', '--stop-cmd', 'quit', '--ready', '--join', 'Steve', '--echo']);

  await openServer(s, 'E2E Dust');
  await s.click("//div[@role='tablist']//button[normalize-space()='Players']");
  await s.el(xp.text('Server is stopped.'));
  await s.click(xp.button('Start', '//header'));

  // The join line fills the table without waiting for a poll.
  const online = xp.card('Online now');
  const steve = `${online}//tr[td[1][starts-with(normalize-space(), 'Steve')]]`;
  await s.el(steve);
  assert.equal(await s.text(xp.containing('online · source', online)), '1 online · source: server console');
  await s.screenshot(path.join(shots, 'players-online.png'));

  await s.click(xp.button('Kick', steve));
  const dialog = xp.dialog('Kick Steve?');
  await s.type(xp.field('Reason (optional)', dialog), 'afk');
  await s.screenshot(path.join(shots, 'players-kick-dialog.png'));
  await s.click(xp.button('Kick', dialog));
  await s.el(xp.text('Kick: Steve — sent.'));
  await waitFor('the kick at the stand-in', async () => rcon.commands.includes('kick "Steve"'));

  // The history lists the player, online now.
  const history = "//table[@aria-label='Player history']";
  await s.el(`${history}//tr[td[1][starts-with(normalize-space(), 'Steve')]]//*[normalize-space()='online']`);
  await s.el(`${history}//td[normalize-space()='now']`);
  await s.screenshot(path.join(shots, 'players-history.png'));

  const activity = (await s.call('GetActivity', 50)).value.map((e) => e.message);
  assert.ok(activity.includes('Players: Kick Steve on E2E Dust (by admin)'), activity.join('\n'));
  await s.click(xp.button('Stop', '//header'));
  await s.el(xp.text('Server is stopped.'));
  assert.equal(rcon.commands.filter((c) => c.startsWith('kick')).length, 1, rcon.commands.join(', '));
});
