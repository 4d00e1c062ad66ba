// Game files in the real window: SteamCMD set up from Settings against a loopback HTTPS stand-in
// (its tarball holds the fake SteamCMD launcher), then a new Valheim server whose files download at
// once: the install dialog follows the fake's lines, the status bar shows the install under the
// dialog, and the page offers "Verify files" afterwards. A failing install ends the dialog with the error.
//
// Run: MAVOL_BINARY=build/<dir>/mavol node --test tests/e2e/install.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { createAdmin } from './lib/flows.mjs';
import { startRig, waitFor, xp } from './lib/rig.mjs';
import { makeTestCA } from './lib/testca.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';
const here = path.dirname(fileURLToPath(import.meta.url));
const fakeLauncher = path.join(here, '..', 'support', 'installpeers', 'fake_steamcmd.sh');

// What the fake SteamCMD does: an install into a folder named "...broken..." fails; any other
// prints progress, pauses so the window can be seen working, and leaves a server file behind.
// The folder comes as the program's descriptor of it, which names it once resolved.
const fakeRun = `case "$1" in
  +force_install_dir)
    case "$(readlink -f "$2")" in *broken*) echo "Error! App '$6' state is 0x202 after update job."; exit 7;; esac
    echo "Update state (0x61) downloading, progress: 42.00 (1 / 2)"
    sleep 2
    echo "Success! App '$6' fully installed."
    touch "$2/valheim_server.x86_64";;
  *) echo "Steam Console Client stand-in";;
esac
`;

let rig, server, work;

// A CA, a certificate for 127.0.0.1 signed by it, and the SteamCMD tarball.
function makeStandIn(dir) {
  makeTestCA(dir);

  const tree = path.join(dir, 'tree');
  fs.mkdirSync(path.join(tree, 'linux64'), { recursive: true });
  fs.copyFileSync(fakeLauncher, path.join(tree, 'steamcmd.sh'));
  fs.chmodSync(path.join(tree, 'steamcmd.sh'), 0o755);
  fs.writeFileSync(path.join(tree, 'fake-run.sh'), fakeRun);
  fs.writeFileSync(path.join(tree, 'linux64', 'steamclient.so'), 'stand-in');
  execFileSync('tar', ['czf', `${dir}/steamcmd_linux.tar.gz`, '-C', tree, '.']);
  const tarball = fs.readFileSync(`${dir}/steamcmd_linux.tar.gz`);

  const srv = https.createServer(
    { key: fs.readFileSync(`${dir}/server.key`), cert: fs.readFileSync(`${dir}/server.pem`) },
    (req, res) => {
      if (req.url === '/client/installer/steamcmd_linux.tar.gz') {
        res.writeHead(200, { 'content-type': 'application/gzip', 'content-length': tarball.length });
        res.end(tarball);
      } else {
        res.writeHead(404);
        res.end();
      }
    },
  );
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'mavol-e2e-install-'));
  fs.mkdirSync(path.join(work, 'home'));
  server = await makeStandIn(work);
  rig = await startRig({
    env: {
      MAVOL_TEST_ENDPOINTS: `steamcmd=https://127.0.0.1:${server.address().port}`,
      MAVOL_TEST_CA: path.join(work, 'ca.pem'),
      HOME: path.join(work, 'home'),
    },
  });
});
after(async () => {
  await rig?.stop();
  server?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const step = (label) =>
  `//div[contains(@class, 'statusbar-step')][span[contains(@class, 'statusbar-label') and normalize-space()='${label}']]`;

async function createValheim(s, name) {
  await s.click(xp.nav('Servers'));
  await s.click(xp.button('New server'));
  const create = xp.dialog('New server');
  await s.type(xp.field('Server name', create), name);
  await s.click(`${xp.field('Game', create)}/option[normalize-space()='Valheim']`);
  assert.equal(await s.checked(xp.checkbox('Download game files now (via SteamCMD)', create)), true);
  // The message is withdrawn once the install ends, which may be before a look finds it: the
  // page records every message it shows.
  await s.execute(`
    window.__toasts = [];
    if (!window.__toastWatch) {
      window.__toastWatch = new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes)
            if (n.nodeType === 1)
              for (const t of [n, ...n.querySelectorAll('.toast')]) if (t.classList.contains('toast')) window.__toasts.push(t.textContent);
      });
      window.__toastWatch.observe(document.body, { childList: true, subtree: true });
    }`);
  await s.click(xp.button('Create server', create));
  await s.el(`//h1[contains(@class, 'server-title') and normalize-space()='${name}']`);
  await waitFor('the created message', async () =>
    (await s.execute('return window.__toasts;')).includes(`Created “${name}” — downloading files…`));
  return xp.dialog('Install game files');
}

test('SteamCMD set-up, a new server installing its files, and a failing install', async () => {
  const s = await rig.open();
  await createAdmin(s);

  await s.click(xp.nav('Settings'));
  await s.el(xp.text('Not installed'));
  await s.click(xp.button('Set up SteamCMD'));
  await s.el(xp.text('✓ Installed'));
  assert.equal(fs.readlinkSync(path.join(work, 'home', '.steam', 'sdk64', 'steamclient.so')),
    path.join(rig.dataDir, 'steamcmd', 'linux64', 'steamclient.so'));

  const dialog = await createValheim(s, 'Vale World');
  await s.el(xp.text('Starting installer…', dialog));
  await s.el(xp.text('Installing Valheim files (Steam app 896660)…', dialog));
  await s.el(step('Installing game files'));
  await s.el(xp.text('✓ Installed', dialog), 30000);
  await s.el(xp.text("Success! App '896660' fully installed.", dialog));
  await s.el(xp.text('Game files installed successfully.', dialog));
  await s.screenshot(path.join(shots, 'install-dialog.png'));
  // The status bar lies under the open dialog and its backdrop, not drawn over them.
  const over = await s.execute(
    'const r = arguments[0].getBoundingClientRect();' +
      'return Boolean(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest(".statusbar"));',
    { 'element-6066-11e4-a52e-4f735466cecf': await s.el(step('Install complete')) },
  );
  assert.equal(over, false, 'the status bar is drawn over the install dialog');
  await s.click(xp.button('Close', dialog));
  await s.gone(dialog);
  await s.el(xp.button('Verify files', '//header'));
  assert.equal(await s.find(xp.text('No game files installed yet.')), null);

  const failing = await createValheim(s, 'Broken World');
  await s.el(xp.text('✗ exit status 7', failing), 30000);
  await s.el(xp.text('ERROR: exit status 7', failing));
  await s.el(xp.text('SteamCMD reported an error — retrying once…', failing));
  await s.screenshot(path.join(shots, 'install-failed.png'));
  await s.el(step('Install failed'));
  await s.click(xp.button('Close', failing));
  await s.el(xp.text('No game files installed yet.'));
  await s.el(xp.button('Install files', '//header'));
});
