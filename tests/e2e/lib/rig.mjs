// The end-to-end rig: a private Xvfb display, WebKitWebDriver on a free port, and the program
// (MAVOL_BINARY) started by the driver on a temporary data directory.
//
//   const rig = await startRig();
//   const s = await rig.open();       // a session on a fresh window
//   ...
//   const s2 = await rig.restart();   // the program again, same data directory
//   await rig.stop();
//
// Environment: MAVOL_BINARY (required), MAVOL_E2E_KEEP=1 keeps the data directory.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { Session, waitFor } from './session.mjs';

export { Key, Session, waitFor, xp, lit } from './session.mjs';

function startXvfb() {
  return new Promise((resolve, reject) => {
    // -displayfd: the server picks a free display and writes its number to fd 3.
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x1000x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'inherit', 'pipe'],
    });
    let out = '';
    x.on('error', reject);
    x.on('exit', (code) => reject(new Error(`Xvfb ended (${code}) before giving its display`)));
    x.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ proc: x, display: `:${out.trim()}` });
    });
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const running = new Set();
process.on('exit', () => {
  for (const p of running) p.kill('SIGKILL');
});

class Rig {
  constructor({ binary, dataDir, xvfb, driver, base }) {
    this.binary = binary;
    this.dataDir = dataDir;
    this.xvfb = xvfb;
    this.driver = driver;
    this.base = base;
    this.session = null;
  }

  // Starts the program in a new session and waits until the page's bridge is there.
  async open() {
    const res = await fetch(`${this.base}/session`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: { 'webkitgtk:browserOptions': { binary: this.binary, args: ['--automation'] } },
        },
      }),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`new session: ${JSON.stringify(json.value)}`);
    const s = new Session(this.base, json.value.sessionId);
    await waitFor('the page', () =>
      s.execute("return document.readyState === 'complete' && typeof window.mavol === 'object';"),
    );
    this.session = s;
    return s;
  }

  // Ends the current session (the program shuts down) and starts the program again on the same
  // data directory.
  async restart() {
    await this.close();
    return this.open();
  }

  async close() {
    if (!this.session) return;
    const s = this.session;
    this.session = null;
    await s.close().catch(() => {});
  }

  async stop() {
    await this.close();
    for (const p of [this.driver, this.xvfb.proc]) {
      if (p.exitCode === null) {
        const ended = new Promise((r) => p.once('exit', r));
        p.kill('SIGTERM');
        await ended;
      }
      running.delete(p);
    }
    if (!process.env.MAVOL_E2E_KEEP) fs.rmSync(this.dataDir, { recursive: true, force: true });
  }
}

export async function startRig({ binary = process.env.MAVOL_BINARY, env = {} } = {}) {
  if (!binary || !fs.existsSync(binary)) throw new Error('MAVOL_BINARY must name the built program');
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mavol-e2e-'));
  const xvfb = await startXvfb();
  running.add(xvfb.proc);
  const port = await freePort();
  // The driver starts the program with its own environment.
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: ['ignore', 'ignore', 'inherit'],
    env: {
      ...process.env,
      DISPLAY: xvfb.display,
      MAVOL_DATA_DIR: dataDir,
      GDK_BACKEND: 'x11',
      NO_AT_BRIDGE: '1',
      // GTK and WebKit keep allocations until exit.
      ASAN_OPTIONS: 'detect_leaks=0',
      // The update watcher polls the release manifest: a closed loopback port unless a test serves one.
      MAVOL_UPDATE_MANIFEST_URL: 'https://127.0.0.1:9/manifest.json',
      ...env,
    },
  });
  running.add(driver);
  const base = `http://127.0.0.1:${port}`;
  await waitFor('WebKitWebDriver', async () => (await (await fetch(`${base}/status`)).json()).value?.ready);
  return new Rig({ binary, dataDir, xvfb, driver, base });
}
