// A server's life in the real window: an administrator adds a game whose Linux executable is a
// script in the server folder (running the fake game server), creates a server of it with port 0,
// starts it, watches it become running and its console fill, is refused a second start, sees the
// Dashboard count it, stops it and deletes it with its files.
//
// Needs MAVOL_BINARY (the program, built with the interface embedded) and FAKE_GAME_SERVER.
// Run: node --test tests/e2e/servers.test.mjs
//
// The window is driven through WebKitWebDriver under a private Xvfb, with small helpers of its own
// below.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const binary = process.env.MAVOL_BINARY;
const fakeServer = process.env.FAKE_GAME_SERVER;

// --- rig: Xvfb, WebKitWebDriver, one session on the program ---

function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x1000x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'inherit', 'pipe'],
    });
    let out = '';
    x.on('error', reject);
    x.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ proc: x, display: `:${out.trim()}` });
    });
  });
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitFor(what, fn, timeout = 20000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  async req(method, route, body) {
    const res = await fetch(`${this.base}/session/${this.id}${route}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }

  // The first element at the XPath, or null.
  async find(xpath) {
    const found = await this.req('POST', '/elements', { using: 'xpath', value: xpath });
    return found.length ? Object.values(found[0])[0] : null;
  }

  async el(xpath) {
    return waitFor(xpath, () => this.find(xpath));
  }

  async click(xpath) {
    await this.req('POST', `/element/${await this.el(xpath)}/click`, {});
  }

  async type(xpath, text) {
    const id = await this.el(xpath);
    await this.req('POST', `/element/${id}/clear`, {});
    if (text !== '') await this.req('POST', `/element/${id}/value`, { text });
  }

  async text(xpath) {
    return this.req('GET', `/element/${await this.el(xpath)}/text`);
  }

  // Calls a bound operation through the page's bridge: {value} or {error}.
  async call(name, ...args) {
    return this.req('POST', '/execute/async', {
      script:
        'const done = arguments[arguments.length - 1];' +
        'window.mavol.call(arguments[0], ...arguments[1]).then((value) => done({ value }), (e) => done({ error: String(e && e.message || e) }));',
      args: [name, args],
    });
  }
}

// Text of an element's own label, as the pages write their form fields.
const field = (label, scope = '') => `${scope}//label[span[normalize-space()='${label}']]//*[self::input or self::select]`;
const button = (label, scope = '') => `${scope}//button[normalize-space()='${label}']`;
const dialog = (title) => `//div[@role='dialog' and @aria-label='${title}']`;
const nav = (page) => `//nav//button[contains(normalize-space(), '${page}')]`;

let xvfb, driver, session, dataDir;

before(async () => {
  assert.ok(binary && fs.existsSync(binary), 'MAVOL_BINARY names the program');
  assert.ok(fakeServer && fs.existsSync(fakeServer), 'FAKE_GAME_SERVER names the fake game server');
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mavol-e2e-'));
  xvfb = await startXvfb();
  const port = await freePort();
  driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: ['ignore', 'ignore', 'inherit'],
    env: {
      ...process.env,
      DISPLAY: xvfb.display,
      MAVOL_DATA_DIR: dataDir,
      GDK_BACKEND: 'x11',
      NO_AT_BRIDGE: '1',
      // GTK and WebKit keep allocations until exit.
      ASAN_OPTIONS: 'detect_leaks=0',
    },
  });
  const base = `http://127.0.0.1:${port}`;
  await waitFor('the driver', async () => (await (await fetch(`${base}/status`)).json()).value?.ready);
  const res = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
    }),
  });
  const json = await res.json();
  assert.ok(res.ok, `session: ${JSON.stringify(json)}`);
  session = new Session(base, json.value.sessionId);
});

after(async () => {
  if (session) await session.req('DELETE', '').catch(() => {});
  driver?.kill();
  xvfb?.proc.kill();
  if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
});

test('an administrator runs a server of a game added in the Library, then deletes it', async () => {
  const s = session;

  // First start: the first administrator.
  await s.type(field('Username'), 'admin');
  await s.type(field('Password'), 'secret-pass');
  await s.type(field('Confirm password'), 'secret-pass');
  await s.click("//button[@type='submit']");
  await s.el(nav('Library'));

  // The game: its Linux executable is a script each server folder holds.
  await s.click(nav('Library'));
  await s.click(button('Add game'));
  const editor = dialog('Add game');
  await s.type(field('Name', editor), 'E2E Fake Game');
  await s.type(field('Linux executable', editor), 'run.sh');
  await s.type(field('Launch arguments', editor), '--game e2e --ready --echo');
  await s.type(field('Stop command', editor), 'stop');
  await s.type(field('Server-ready pattern', editor), 'Server is ready');
  await s.click(button('Save game', editor));
  await s.el("//li[.//div[contains(., 'E2E Fake Game')]]");

  // The server, with port 0: the game's default port.
  await s.click(nav('Servers'));
  await s.click(button('New server'));
  const create = dialog('New server');
  await s.type(field('Server name', create), 'E2E World');
  await s.click(`${field('Game', create)}/option[normalize-space()='E2E Fake Game']`);
  await s.type(field('Port', create), '0');
  await s.click(button('Create server', create));
  await s.el("//div[@class='server-name' and normalize-space()='E2E World']");

  const listed = await s.call('GetServers');
  assert.equal(listed.error, undefined);
  const server = listed.value.find((x) => x.name === 'E2E World');
  assert.ok(server, JSON.stringify(listed.value));
  assert.equal(server.port, 27015);
  assert.equal(server.directory, path.join(dataDir, 'servers', `${server.id}-e2e-world`));
  const script = path.join(server.directory, 'run.sh');
  fs.writeFileSync(script, `#!/bin/sh\nexec '${fakeServer}' "$@"\n`, { mode: 0o755 });

  // Start it from its page: running once the ready line appears, the line in the console.
  await s.click("//button[@aria-label='Open E2E World']");
  await s.click(button('Start', "//header"));
  await s.el("//h1[contains(@class, 'server-title')]/span[@title='running']");
  const consoleLine = (text) => `//div[@role='log']//span[contains(@class, 'console-text') and normalize-space()='${text}']`;
  await s.el(consoleLine('Mavol: launching run.sh'));
  await s.el(consoleLine('Server is ready'));

  // A second start while it runs.
  const again = await s.call('StartServer', server.id);
  assert.equal(again.error, 'server is already running');

  // The Dashboard counts it.
  await s.click(nav('Dashboard'));
  const runningFigure = "//div[@class='figure'][div[@class='figure-label' and normalize-space()='Running']]/div[@class='figure-value']";
  await waitFor('the running count', async () => (await s.text(runningFigure)) === '1');
  await s.el("//ul[@class='list']//span[normalize-space()='E2E World']");

  // Stop it, then delete it with its files.
  await s.click(nav('Servers'));
  const row = "//li[.//div[@class='server-name' and normalize-space()='E2E World']]";
  await s.click(button('Stop', row));
  await s.el(`${row}//span[@class='pill' and normalize-space()='stopped']`);
  await s.click("//button[@aria-label='Delete E2E World']");
  const del = dialog('Delete server');
  await s.click(`${del}//label[span[contains(., 'delete the server')]]/input`);
  await s.click(button('Delete server', del));
  await s.el("//h2[normalize-space()='No servers yet']");
  assert.equal(fs.existsSync(server.directory), false);
});
