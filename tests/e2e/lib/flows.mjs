// Steps several tests take in the window, and the fake game server as a game's executable.

import fs from 'node:fs';
import path from 'node:path';

import { lit, xp } from './session.mjs';

// The first administrator, through the set-up form of a fresh data directory.
export async function createAdmin(s, name = 'admin', password = 'secret-pass') {
  await s.el(xp.text('Create your admin account to begin'));
  await s.type(xp.field('Username'), name);
  await s.type(xp.field('Password'), password);
  await s.type(xp.field('Confirm password'), password);
  await s.click("//form//button[@type='submit']");
  await s.el(xp.nav('Dashboard'));
}

// The fake game server (FAKE_GAME_SERVER), checked to exist.
export function fakeGameServer() {
  const file = process.env.FAKE_GAME_SERVER;
  if (!file || !fs.existsSync(file)) throw new Error('FAKE_GAME_SERVER must name the fake game server');
  return path.resolve(file); // the launch script runs in the server folder
}

const quote = (arg) => `'${String(arg).replaceAll("'", `'\\''`)}'`;

// Writes `name` into a server folder: a script that runs the fake game server with `args`
// followed by the arguments it was given.
export function writeLaunchScript(folder, args = [], name = 'run.sh') {
  const file = path.join(folder, name);
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(file, `#!/bin/sh\nexec ${[fakeGameServer(), ...args].map(quote).join(' ')} "$@"\n`, { mode: 0o755 });
  return file;
}

// The server's page, opened from the Servers page.
export async function openServer(s, name) {
  await s.click(xp.nav('Servers'));
  await s.click(`//button[@aria-label=${lit(`Open ${name}`)}]`);
  await s.el(`//h1[contains(@class, 'server-title') and normalize-space()=${lit(name)}]`);
}
