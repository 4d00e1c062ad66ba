// Page details of the real window at its usual and its smallest size: a message never covers the
// console's Send button, nor the import dialog's last line; the import's Port field stays where it
// is while a port is typed; the daily time's help line keeps clear of the fields around it; and
// long hyphenated names in messages and backup rows break only where they must.
//
// Run: MAVOL_BINARY=build/<dir>/mavol FAKE_GAME_SERVER=build/<dir>/.../fake_game_server \
//        node --test tests/e2e/pages.test.mjs
// Screenshots go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { createAdmin, fakeGameServer, openServer, writeLaunchScript } from './lib/flows.mjs';
import { Key, lit, startRig, waitFor, xp } from './lib/rig.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const SIZES = [
  [1280, 820],
  [980, 640],
];
const NAME = 'Long-Haul Hyphen-Heavy Frontier-Outpost Server';
const tab = (name) => `//div[@role='tablist']/button[normalize-space()=${lit(name)}]`;

let rig;
before(async () => {
  fakeGameServer();
  rig = await startRig();
});
after(async () => {
  await rig?.stop();
});

async function resize(s, width, height) {
  await s.setWindowSize(width, height);
  await waitFor(`the window at ${width}x${height}`, async () => (await s.execute('return window.innerWidth;')) <= width);
}

// The boxes of the elements, as [left, top, right, bottom].
const boxes = (s, ...ids) =>
  s.execute(
    'return [...arguments].map((e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; });',
    ...ids.map((id) => ({ [ELEMENT]: id })),
  );
const overlap = (a, b) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];

// Where an element's text breaks after a hyphen though the next character would have fitted on the
// line: a break the browser took at the hyphen, not one the width forced. Each as its line's text,
// beside all the lines for the message.
const hyphenBreaks = (s, id) =>
  s.execute(
    'const el = arguments[0], cs = getComputedStyle(el), box = el.getBoundingClientRect();' +
      'const right = box.right - parseFloat(cs.paddingRight) - parseFloat(cs.borderRightWidth);' +
      'const chars = [], walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);' +
      'for (let n = walker.nextNode(); n; n = walker.nextNode()) {' +
      '  for (let i = 0; i < n.length; i++) {' +
      '    const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1);' +
      // At a wrap, a character's first box can be an empty one at the end of the line before.
      '    const b = [...r.getClientRects()].find((x) => x.width > 0); if (!b) continue;' +
      // A hyphenated word lies in a box of its own, as wide as it may be: its lines end at that box's edge.
      '    const word = n.parentElement.closest(".unhyphenated"), edge = word ? Math.min(right, word.getBoundingClientRect().right) : right;' +
      '    chars.push({ c: n.data[i], top: Math.round(b.top), right: b.right, width: b.width, edge });' +
      '  }' +
      '}' +
      'const bad = [], lines = []; let line = "";' +
      'chars.forEach((ch, i) => {' +
      '  line += ch.c; const next = chars[i + 1];' +
      '  if (next && next.top === ch.top) return;' +
      '  lines.push(line);' +
      '  if (next && ch.c === "-" && ch.right + next.width < ch.edge - 1) bad.push(line);' +
      '  line = "";' +
      '});' +
      'return { bad, lines };',
    { [ELEMENT]: id },
  );
async function breaksOnlyWhereItMust(s, id, what) {
  const { bad, lines } = await hyphenBreaks(s, id);
  assert.ok(lines.length > 0, `${what}: no text laid out`);
  assert.deepEqual(bad, [], `${what} breaks at a hyphen with room left: ${JSON.stringify(lines)}`);
}

// A folder of a server to import in place, its name long and hyphenated.
function importable(name) {
  const folder = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'mavol-e2e-import-')), name, 'world');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'server.properties'), 'motd=Outside\nserver-port=25610\n');
  fs.writeFileSync(path.join(folder, 'server.jar'), 'jar');
  return folder;
}

test('the page details hold at both sizes', async () => {
  const s = await rig.open();
  await createAdmin(s);
  const games = (await s.call('GetGames')).value;
  const sotf = games.find((g) => g.slug === 'sons-of-the-forest');
  // Its files are the test's own; a command goes by RCON to a port nobody listens on, so it fails.
  const updatedGame = { ...sotf, executableLinux: 'run.sh', requiresSteamCmd: false, supportsRcon: true };
  assert.equal((await s.call('UpdateGame', updatedGame)).error, undefined);
  const made = await s.call('CreateServer', { name: NAME, gameId: sotf.id, port: 0, maxPlayers: 4 });
  assert.equal(made.error, undefined);
  const server = made.value;
  writeLaunchScript(server.directory, ['--print', 'Dedicated server loaded.', '--echo']);
  assert.equal((await s.call('SetServerSetting', server.id, 'rcon_password', 'pw')).error, undefined);
  assert.equal((await s.call('CreateBackup', server.id)).error, undefined);
  const second = await s.call('CreateServer', { name: 'Second', gameId: sotf.id, port: 25600, maxPlayers: 4 });
  assert.equal(second.error, undefined);
  // A folder to import, inside a folder whose name is long and hyphenated.
  const outside = importable('a-folder-with-a-very-long-hyphenated-name-for-the-import');

  await s.click(xp.nav('Dashboard'));
  for (const [width, height] of SIZES) {
    const size = `${width}x${height}`;
    await resize(s, width, height);

    // A backup row with a long hyphenated file name.
    await openServer(s, NAME);
    await s.click(tab('Backups'));
    const file = (await s.call('GetBackups', server.id)).value[0].filename;
    const row = await s.el(`//li[contains(@class, 'list-row')]/span[normalize-space()=${lit(file)}]`);
    await s.screenshot(path.join(shots, `pages-backups-${size}.png`));
    await breaksOnlyWhereItMust(s, row, `${size}: the backup row`);

    // The console: a refused start pressed in the header, and the refusal of a command, stay off
    // the Send button.
    await s.click(tab('Console'));
    const send = await s.el(xp.button('Send'));
    await s.call('UpdateGame', { ...sotf, executableLinux: '', executableWin: '', requiresSteamCmd: false, supportsRcon: true });
    await s.click(xp.button('Start', '//header'));
    const startRefused = await s.el("//div[@role='alert']");
    await s.screenshot(path.join(shots, `pages-console-start-refused-${size}.png`));
    let [b, t] = await boxes(s, send, startRefused);
    assert.ok(!overlap(b, t), `${size}: the message ${t} covers Send ${b}`);
    await s.gone("//div[@role='alert']", 10000);
    await s.call('UpdateGame', updatedGame);
    await s.click(xp.button('Start', '//header'));
    await s.el("//h1[contains(@class, 'server-title')]/span[@title='running']");
    const command = xp.field('Command');
    await s.el(`${xp.button('Send')}[not(@disabled)]`);
    await s.type(command, 'say hello');
    await s.press(command, Key.ENTER);
    const refusal = await s.el("//div[@role='alert']");
    await s.screenshot(path.join(shots, `pages-console-enter-${size}.png`));
    [b, t] = await boxes(s, send, refusal);
    assert.ok(!overlap(b, t), `${size}: the message ${t} covers Send ${b}`);
    await s.gone("//div[@role='alert']", 10000);
    await s.click(xp.button('Send'));
    const again = await s.el("//div[@role='alert']");
    await s.screenshot(path.join(shots, `pages-console-click-${size}.png`));
    [b, t] = await boxes(s, send, again);
    assert.ok(!overlap(b, t), `${size}: the message ${t} covers Send ${b}`);
    await s.click(xp.button('Stop', '//header'));
    await s.el("//h1[contains(@class, 'server-title')]/span[@title='stopped']");
    await s.gone("//div[@role='alert']", 10000);

    // The daily time's help line.
    await s.click(tab('Schedule'));
    await s.click(`${xp.field('Timing')}/option[normalize-space()='Daily at']`);
    await s.click(`${xp.field('Task type')}/option[normalize-space()='Restart with countdown']`);
    const help = await s.el("//span[contains(@class, 'help-line')]");
    await s.execute("document.querySelector('.task-form').scrollIntoView({ block: 'center' });");
    await s.screenshot(path.join(shots, `pages-schedule-daily-${size}.png`));
    const fields = await s.findAll("//form[contains(@class, 'task-form')]/*[not(contains(@class, 'with-help'))] | //form[contains(@class, 'task-form')]/span[contains(@class, 'with-help')]/input");
    const [h, ...others] = await boxes(s, help, ...fields);
    const time = await boxes(s, await s.el(xp.field('Time')));
    for (const o of others) {
      if (o[0] === time[0][0] && o[1] === time[0][1]) continue;
      assert.ok(!overlap(h, o), `${size}: the help line ${h} runs under ${o}`);
    }

    // The import dialog: the Port field stays put while a port is typed, and a refused import's
    // message leaves the "… to move" line in view.
    await s.click(xp.nav('Servers'));
    await s.click(xp.button('Import existing'));
    const dialog = xp.dialog('Import an existing server');
    const folder = `${dialog}//input[@placeholder='/home/me/servers/my-world']`;
    await s.type(folder, outside);
    await s.press(folder, Key.ENTER);
    const port = await s.el(xp.field('Port', dialog));
    await waitFor('the scanned port', async () => (await s.value(xp.field('Port', dialog))) === '25610');
    // Where the field lies in the dialog's content, whatever the dialog's scroll.
    const inDialog = () =>
      s.execute('const d = arguments[0].closest("[role=dialog]"); return arguments[0].getBoundingClientRect().top + d.scrollTop;', { [ELEMENT]: port });
    // In view as it would be under the cursor; its place in the dialog is measured whatever the scroll.
    await s.execute('arguments[0].scrollIntoView({ block: "center" });', { [ELEMENT]: port });
    const before = await inDialog();
    for (const typed of ['2560', '25600', '2561']) {
      await s.req('POST', `/element/${port}/clear`, {});
      await s.type(xp.field('Port', dialog), typed);
      assert.equal(await inDialog(), before, `${size}: the Port field moved with "${typed}"`);
      if (typed === '25600') await s.screenshot(path.join(shots, `pages-import-port-clash-${size}.png`));
    }
    // Refused by the page: no port 0 for an import.
    await s.req('POST', `/element/${port}/clear`, {});
    await s.type(xp.field('Port', dialog), '0');
    await s.execute('arguments[0].click();', { [ELEMENT]: await s.el(`${dialog}//label[span[normalize-space()="Move into Mavol's servers folder"]]/input`) });
    const hint = await s.el(xp.containing('to move. This can take a while.', dialog));
    // The choice brings the hint into the dialog's view, clear of the buttons over its foot.
    const [hintBox, actionsBox, dialogBox] = await boxes(s, hint, await s.el(`${dialog}//div[contains(@class, 'actions')]`), await s.el(dialog));
    assert.ok(hintBox[1] >= dialogBox[1] && hintBox[3] <= actionsBox[1], `${size}: the hint ${hintBox} is out of view (buttons ${actionsBox}, dialog ${dialogBox})`);
    await s.click(xp.button('Import server', dialog));
    const refused = await s.el("//div[@role='alert']");
    await s.screenshot(path.join(shots, `pages-import-refused-${size}.png`));
    const [hb, rb, title] = await boxes(s, hint, refused, await s.el(`${dialog}/h2`));
    const said = await s.text("//div[@role='alert']");
    assert.ok(!overlap(hb, rb), `${size}: the refusal ${rb} covers the hint ${hb}: ${said}`);
    assert.ok(!overlap(title, rb), `${size}: the refusal ${rb} covers the dialog's title ${title}: ${said}`);
    await s.click(xp.button('Cancel', dialog));
    await s.gone("//div[@role='alert']", 10000);

    // The Settings tab during a delete with files, and after it, as the Servers page says them.
    const doomed = (await s.call('CreateServer', { name: `Doomed ${size}`, gameId: sotf.id, port: 0, maxPlayers: 4 })).value;
    for (let d = 0; d < 20; d++) {
      const sub = path.join(doomed.directory, `part-${d}`);
      fs.mkdirSync(sub, { recursive: true });
      for (let f = 0; f < 1000; f++) fs.writeFileSync(path.join(sub, `file-${f}.dat`), 'x');
    }
    await s.click(xp.nav('Dashboard'));
    await openServer(s, doomed.name);
    await s.click(tab('Settings'));
    await s.click(xp.button('Delete server'));
    await s.click(xp.checkbox('also delete files'));
    await s.click(xp.button('Confirm delete'));
    const deleting = await s.el(`${xp.button('Deleting…')}[@disabled]`);
    await s.execute('arguments[0].scrollIntoView({ block: "center" });', { [ELEMENT]: deleting });
    await s.screenshot(path.join(shots, `pages-settings-deleting-${size}.png`));
    await s.el(`//div[@role='status' and normalize-space()=${lit(`Deleted “${doomed.name}”.`)}]`, 60000);
    assert.equal(fs.existsSync(doomed.directory), false, `${size}: the files stay`);
    await s.gone("//div[@role='status' and contains(@class, 'toast')]", 10000);

    // A message with a long hyphenated path: the delete of a server imported where it lies leaves its files.
    const kept = importable(`another-folder-with-a-very-long-hyphenated-name-${size}`);
    const scanned = (await s.call('ScanImportFolder', kept, 0)).value;
    const imported = await s.call('ImportServer', { path: scanned.path, gameId: scanned.gameId, name: `Kept ${size}`, port: 25700, maxPlayers: 4, mode: 'inplace' });
    assert.equal(imported.error, undefined);
    await s.click(xp.nav('Dashboard'));
    await openServer(s, `Kept ${size}`);
    await s.click(tab('Settings'));
    await s.click(xp.button('Delete server'));
    await s.click(xp.checkbox('also delete files'));
    await s.el(xp.containing('Mavol deletes only the folders it made.'));
    await s.click(xp.button('Confirm delete'));
    const keptSaid = await s.el(`//div[@role='status' and contains(normalize-space(), ${lit(`Its files stay in ${scanned.path}`)})]`, 20000);
    await s.screenshot(path.join(shots, `pages-settings-kept-${size}.png`));
    await breaksOnlyWhereItMust(s, keptSaid, `${size}: the message`);
    assert.equal(fs.existsSync(kept), true, `${size}: the imported files went`);
    await s.gone("//div[@role='status' and contains(@class, 'toast')]", 10000);
  }
});
