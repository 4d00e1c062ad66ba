// The Node relay of tests/remote on loopback, and a window pointed at it.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { startRig } from './rig.mjs';

export const relayNodeDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../remote/node');

// Starts the relay, then the rig with the program's relay and remote app addresses on it.
// ctl(command) drives the relay's scripted phone and account; stop() ends both.
export async function startRelayRig() {
  const relay = spawn('node', [path.join(relayNodeDir, 'relay.js')], { stdio: ['ignore', 'pipe', 'inherit'] });
  let rig;
  try {
    const first = await readline.createInterface({ input: relay.stdout })[Symbol.asyncIterator]().next();
    const ports = JSON.parse(first.value);
    rig = await startRig({
      env: { MAVOL_RELAY_URL: `ws://127.0.0.1:${ports.port}`, MAVOL_REMOTE_APP_URL: 'https://app.test' },
    });
    const ctl = async (command) => {
      const res = await fetch(`http://127.0.0.1:${ports.control}/ctl`, { method: 'POST', body: JSON.stringify(command) });
      assert.equal(res.status, 200, await res.clone().text());
      return res.json();
    };
    return {
      rig,
      ctl,
      stop: async () => {
        await rig.stop();
        relay.kill();
      },
    };
  } catch (err) {
    relay.kill();
    throw err;
  }
}
