// Page details of the real window at its usual and its smallest size: a message never covers the
// console's Send button, nor the import dialog's last line or its first field, nor, at the top, the
// page's name, its sub-title and its banner; the import's Files choices are in view once it scans; the import's Port field stays where it is while a port is typed; the
// daily time's help line keeps clear of the fields around it; long compound names in messages,
// backup rows and dialogs break only where they must, and then after a "-" or "_"; a delete once
// pressed cannot be cancelled, its row is held meanwhile, and what the Settings tab says of it is
// in view; a disabled ✕ looks disabled; and no message outlives a sign-out. At the smallest size,
// another folder at an in-place server's path is said before any press and its take is not
// covered, a long Activity line wraps inside its card, and the Add game refusal keeps off the
// Icon field.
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

// How the compound words (parts joined by "-" or "_") in an element's text break: a word that fits
// its line stays whole, and one longer than its line breaks only after a "-" or "_", at the last
// one that fits, and inside a part only when that part alone is longer than the line. Each fault
// as its line's text, beside all the lines of the element. A part counts as fitting only with a
// pixel to spare: the layout works in fractions of a pixel, and a part that overflows by less
// than one moves to the next line as it should (the folder's random name decides how close).
const compoundBreaks = (s, id) =>
  s.execute(
    'const el = arguments[0], bad = [], lines = [];' +
      'const words = el.matches(".compound") ? [el] : [...el.querySelectorAll(".compound")];' +
      'for (const word of words) {' +
      '  const cs = getComputedStyle(word), box = word.getBoundingClientRect();' +
      '  const edge = box.right - parseFloat(cs.paddingRight);' +
      '  const chars = [], walker = document.createTreeWalker(word, NodeFilter.SHOW_TEXT);' +
      '  for (let n = walker.nextNode(); n; n = walker.nextNode()) {' +
      '    for (let i = 0; i < n.length; i++) {' +
      '      const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1);' +
      // At a wrap, a character's first box can be an empty one at the end of the line before.
      '      const b = [...r.getClientRects()].find((x) => x.width > 0); if (!b) continue;' +
      '      chars.push({ c: n.data[i], top: Math.round(b.top), left: b.left, right: b.right, width: b.width });' +
      '    }' +
      '  }' +
      '  const sep = (c) => c === "-" || c === "_";' +
      // The width of the part that starts at chars[i], its closing "-" or "_" included.
      '  const part = (i) => { let w = 0; for (; i < chars.length; i++) { w += chars[i].width; if (sep(chars[i].c) && !(chars[i + 1] && sep(chars[i + 1].c))) break; } return w; };' +
      '  const room = edge - box.left;' +
      '  const whole = chars.reduce((w, x) => w + x.width, 0);' +
      '  let line = "";' +
      '  chars.forEach((ch, i) => {' +
      '    line += ch.c; const next = chars[i + 1];' +
      '    if (next && next.top === ch.top) return;' +
      '    lines.push(line);' +
      '    if (next) {' +
      '      if (whole <= room - 1) bad.push(`${line} (the word fits its line)`);' +
      '      else if (!sep(ch.c)) {' +
      // Inside a part: only where the part is longer than the line.
      '        let a = i; while (a > 0 && !sep(chars[a - 1].c)) a--;' +
      '        if (part(a) <= room - 1) bad.push(`${line} (inside a part)`);' +
      '      } else if (ch.right + part(i + 1) <= edge - 1) bad.push(`${line} (the next part fitted)`);' +
      '    }' +
      '    line = "";' +
      '  });' +
      '}' +
      'return { words: words.length, bad, lines };',
    { [ELEMENT]: id },
  );
async function breaksOnlyWhereItMust(s, id, what) {
  const { words, bad, lines } = await compoundBreaks(s, id);
  assert.ok(words > 0 && lines.length > 0, `${what}: no compound word laid out`);
  assert.deepEqual(bad, [], `${what} breaks where it need not: ${JSON.stringify(lines)}`);
  return lines;
}

// Whether the element lies whole inside the window, as the page shows it now (to the pixel: a
// scroll is whole pixels, a layout not).
const inView = (s, id) =>
  s.execute('const r = arguments[0].getBoundingClientRect(); return r.top >= -1 && r.bottom <= window.innerHeight + 1 && r.height > 0;', { [ELEMENT]: id });

// Helpers for scripts run in the page: a button by its text, the state of a server's row on the
// Servers page (its buttons' texts and whether each is disabled; null when it is not listed), the
// message shown, whether an element lies whole in the window, and an element's text colour as
// drawn (blended over what lies behind it by its opacity) with the colour behind it.
const PAGE_HELPERS =
  'const button = (text, root = document) => [...root.querySelectorAll("button")].find((b) => b.textContent === text) ?? null;' +
  'const rowOf = (name) => { const row = [...document.querySelectorAll("li.server-row")].find((li) => li.querySelector(".server-name")?.textContent === name);' +
  '  return row ? [...row.querySelectorAll(".row-actions button")].map((b) => [b.textContent, b.disabled]) : null; };' +
  'const toastText = () => document.querySelector(".toast")?.textContent ?? null;' +
  'const whole = (el) => { const r = el.getBoundingClientRect(); return r.top >= -1 && r.bottom <= window.innerHeight + 1 && r.height > 0; };' +
  'const drawn = (el) => { const rgb = (t) => t.match(/[\\d.]+/g).map(Number); let bg = [0, 0, 0];' +
  '  for (let p = el; p; p = p.parentElement) { const c = rgb(getComputedStyle(p).backgroundColor); if (c.length === 3 || c[3] > 0) { bg = c.slice(0, 3); break; } }' +
  '  const c = rgb(getComputedStyle(el).color), o = Number(getComputedStyle(el).opacity);' +
  '  return { text: c.slice(0, 3).map((v, i) => Math.round(v * o + bg[i] * (1 - o))), behind: bg }; };';

// Watches the page from now on: at each change of it, `sample` (an expression over PAGE_HELPERS
// and `w`, the watch, whose `once` flag a sample may set) is taken; `watched` ends the watch and
// gives the samples in order. A state that lasts only until the program answers is seen, however
// fast the machine answers.
const watch = (s, sample) =>
  s.execute(
    PAGE_HELPERS +
      'const w = { samples: [], once: false };' +
      `w.observer = new MutationObserver(() => w.samples.push(${sample}));` +
      'w.observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });' +
      'window.__pagesWatch = w;',
  );
const watched = (s) => s.execute('const w = window.__pagesWatch; w.observer.disconnect(); delete window.__pagesWatch; return w.samples;');
const pageRead = (s, expression, ...args) => s.execute(`${PAGE_HELPERS} return ${expression};`, ...args);

// Relative luminance of a colour, as contrast ratios use it.
const luminance = (rgb) => {
  const [r, g, b] = rgb.map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};

async function signIn(s) {
  await s.el(xp.text('Sign in to your control deck'));
  await s.type(xp.field('Username'), 'admin');
  await s.type(xp.field('Password'), 'secret-pass');
  await s.click(xp.button('Sign in'));
  await s.el(xp.nav('Dashboard'));
}

// A folder of a server to import in place, its name long and hyphenated.
function importable(name) {
  const folder = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'mavol-e2e-import-')), name, 'world');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'server.properties'), 'motd=Outside\nserver-port=25610\n');
  fs.writeFileSync(path.join(folder, 'server.jar'), 'jar');
  return folder;
}

// Runs the steps on the window, keeping what it showed if they fail.
async function shownOnFailure(s, steps, shot) {
  try {
    await steps(s);
  } catch (err) {
    await s.screenshot(path.join(shots, shot)).catch(() => {});
    throw err;
  }
}

test('the page details hold at both sizes', async () => {
  await shownOnFailure(await rig.open(), tour, 'pages-failed.png');
});

// At the smallest size: another folder at the path of a server imported in place is said on its
// row and its page before anything is pressed, the page offers to take it, and a start pressed
// meanwhile opens that offer with no message over it; the line the take logs, a long path, wraps
// inside its Activity card; and the Add game dialog's refusal keeps off its Icon field.
test('what the window says of a folder taken back, and the lines and messages around it', async () => {
  await shownOnFailure(await rig.restart(), folderDetails, 'pages-folder-failed.png');
});

async function folderDetails(s) {
  // Run alone, the data folder is new.
  const first = await waitFor('the first page', async () =>
    (await s.find(xp.text('Create your admin account to begin'))) ? 'new' : (await s.find(xp.text('Sign in to your control deck'))) && 'known',
  );
  await (first === 'new' ? createAdmin(s) : signIn(s));
  await resize(s, 980, 640);
  const folder = importable('a_folder_put_back_under_a_long_name_that_the_browser_never_breaks_by_itself');
  const scanned = (await s.call('ScanImportFolder', folder, 0)).value;
  const name = 'Put back';
  const imported = await s.call('ImportServer', { path: scanned.path, gameId: scanned.gameId, name, port: 25800, maxPlayers: 4, mode: 'inplace' });
  assert.equal(imported.error, undefined);
  fs.renameSync(folder, `${folder}-away`);
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'server.jar'), 'another jar');
  const offer = 'or take the folder that is there now.';

  await s.click(xp.nav('Dashboard'));
  await s.click(xp.nav('Servers'));
  const row = `//li[contains(@class, 'server-row')][.//div[contains(@class, 'server-name') and normalize-space()=${lit(name)}]]`;
  await s.el(`${row}//div[@role='status' and contains(normalize-space(), ${lit(offer)})]`);
  await s.screenshot(path.join(shots, 'pages-folder-row-980x640.png'));

  await s.click(`//button[@aria-label=${lit(`Open ${name}`)}]`);
  await s.el(`//div[contains(@class, 'banner-line') and contains(normalize-space(), ${lit(offer)})]`);
  await s.el(xp.button('Take the folder that is there now…'));
  await s.screenshot(path.join(shots, 'pages-folder-banner-980x640.png'));
  await s.click(xp.button('Start', '//header'));
  const take = xp.dialog('Take the folder that is there now');
  const dialog = await s.el(take);
  await s.screenshot(path.join(shots, 'pages-folder-take-980x640.png'));
  for (const toast of await s.findAll("//div[contains(@class, 'toast')]")) {
    const [t, d] = await boxes(s, toast, dialog);
    assert.ok(!overlap(t, d), `the message ${t} covers the dialog ${d}`);
  }
  await s.click(xp.button('Take this folder', take));
  await s.gone(take);
  await s.gone(`//div[contains(@class, 'banner-line') and contains(normalize-space(), ${lit(offer)})]`);

  // The take's line names the folder: wrapped inside the card, with nothing to scroll sideways.
  await s.click(xp.nav('Activity'));
  const line = await s.el(`//span[contains(@class, 'log-msg') and contains(normalize-space(), ${lit('now uses the folder that is there now')})]`);
  await s.screenshot(path.join(shots, 'pages-activity-980x640.png'));
  const [l, card] = await boxes(s, line, await s.el("//section[contains(@class, 'page')]/div[contains(@class, 'card')]"));
  assert.ok(l[2] <= card[2] && l[3] - l[1] > 30, `the line ${l} runs past its card ${card} or does not wrap`);
  assert.equal(await s.execute('return document.documentElement.scrollWidth <= window.innerWidth;'), true, 'the page scrolls sideways');

  // A refused save of a new game: its message keeps off the first row of fields.
  await s.click(xp.nav('Library'));
  await s.click(xp.button('Add game'));
  const editor = xp.dialog('Add game');
  await s.type(xp.field('Name', editor), 'Refused');
  await s.type(xp.field('Default port', editor), 'x');
  await s.click(xp.button('Save game', editor));
  const refused = await s.el("//div[@role='alert']");
  await s.screenshot(path.join(shots, 'pages-add-game-refused-980x640.png'));
  const fields = await Promise.all(['Name', 'Icon (short tag)', 'Slug'].map((f) => s.el(xp.field(f, editor))));
  const [r, ...f] = await boxes(s, refused, ...fields);
  for (const box of f) assert.ok(!overlap(r, box), `the message ${r} covers a field ${box}`);
  await s.click(xp.button('Cancel', editor));
}

async function tour(s) {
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
  // One crash, left unrestarted: the server's page carries its banner ("Recovered from a crash"
  // once it runs again) under its name, where messages at the top must keep clear of it.
  assert.equal((await s.call('SetCrashAutoRestart', server.id, false)).error, undefined);
  writeLaunchScript(server.directory, ['--print', 'Dedicated server loaded.', '--exit', '3']);
  assert.equal((await s.call('StartServer', server.id)).error, undefined);
  await waitFor('the crash', async () => (await s.call('GetCrashState', server.id)).value?.last);
  writeLaunchScript(server.directory, ['--print', 'Dedicated server loaded.', '--echo']);

  // What a message at the top of the server page must leave in view.
  const pageNames =
    "//h1[contains(@class, 'server-title')]/span[contains(@class, 'ellipsis')] | //header[contains(@class, 'page-head')]//p[contains(@class, 'sub')]" +
    " | //div[contains(@class, 'banner-title') or contains(@class, 'banner-line')] | //div[@role='tablist']";
  async function clearOfNames(toast, what) {
    const names = await s.findAll(pageNames);
    assert.ok(names.length >= 5, `${what}: the page's names are not all there`);
    const [t, ...n] = await boxes(s, toast, ...names);
    for (const box of n) assert.ok(!overlap(t, box), `${what}: the message ${t} covers ${box}`);
  }

  // A server with files to restore and delete.
  async function withFiles(name) {
    const made = (await s.call('CreateServer', { name, gameId: sotf.id, port: 0, maxPlayers: 4 })).value;
    for (let d = 0; d < 4; d++) {
      const sub = path.join(made.directory, `part-${d}`);
      fs.mkdirSync(sub, { recursive: true });
      for (let f = 0; f < 250; f++) fs.writeFileSync(path.join(sub, `file-${f}.dat`), 'x');
    }
    return made;
  }
  // The message that ends some work, whichever kind it is.
  async function toastSays(text, what) {
    const toast = await s.el("//div[contains(@class, 'toast') and (@role='status' or @role='alert')]", 120000);
    assert.equal(await s.text(`//div[contains(@class, 'toast') and (@role='status' or @role='alert')]`), text, what);
    return toast;
  }

  await s.click(xp.nav('Dashboard'));
  for (const [width, height] of SIZES) {
    const size = `${width}x${height}`;
    await resize(s, width, height);

    // A backup row with a long hyphenated file name.
    await openServer(s, NAME);
    // The crash banner comes after the page, moving the tabs down.
    await s.el("//div[@role='region' and @aria-label='Crash']");
    await s.click(tab('Backups'));
    const file = (await s.call('GetBackups', server.id)).value[0].filename;
    const row = await s.el(`//li[contains(@class, 'list-row')]/span[normalize-space()=${lit(file)}]`);
    await s.screenshot(path.join(shots, `pages-backups-${size}.png`));
    const rowLines = await breaksOnlyWhereItMust(s, row, `${size}: the backup row`);
    if (width === 980) assert.ok(rowLines.length > 1, `${size}: the backup row's name fits one line, so its breaks are not tried`);
    await s.click(`//button[@aria-label=${lit(`Delete ${file}`)}]`);
    const asked = await s.el(`${xp.dialog('Delete backup')}//p`);
    await s.screenshot(path.join(shots, `pages-backup-delete-${size}.png`));
    await breaksOnlyWhereItMust(s, asked, `${size}: the backup's delete question`);
    await s.click(xp.button('Cancel', xp.dialog('Delete backup')));
    await s.gone(xp.dialog('Delete backup'));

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
    await clearOfNames(refusal, `${size}: the refused command`);
    await s.gone("//div[@role='alert']", 10000);
    await s.click(xp.button('Send'));
    const again = await s.el("//div[@role='alert']");
    await s.screenshot(path.join(shots, `pages-console-click-${size}.png`));
    [b, t] = await boxes(s, send, again);
    assert.ok(!overlap(b, t), `${size}: the message ${t} covers Send ${b}`);
    await clearOfNames(again, `${size}: the refused command`);
    await s.gone("//div[@role='alert']", 10000);

    // The Settings tab's refusal of a delete of a running server, at the foot of its long card, in view.
    await s.click(tab('Settings'));
    await s.click(xp.button('Delete server'));
    const runs = await s.el(xp.text('stop the server before deleting it'));
    await s.screenshot(path.join(shots, `pages-settings-refused-${size}.png`));
    assert.ok(await inView(s, runs), `${size}: the refusal is out of view`);
    await s.click(xp.button('Cancel'));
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
    // The choice of what becomes of the files is in view as the scan lands, above the buttons.
    const [lastChoice, choiceActions] = await boxes(
      s,
      await s.el(`${dialog}//label[span[normalize-space()="Move into Mavol's servers folder"]]`),
      await s.el(`${dialog}//div[contains(@class, 'actions')]`),
    );
    assert.ok(lastChoice[3] <= choiceActions[1], `${size}: the Files choices ${lastChoice} sit under the buttons ${choiceActions}`);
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
    const [hb, rb, title, firstField] = await boxes(s, hint, refused, await s.el(`${dialog}/h2`), await s.el(folder));
    const said = await s.text("//div[@role='alert']");
    assert.ok(!overlap(hb, rb), `${size}: the refusal ${rb} covers the hint ${hb}: ${said}`);
    assert.ok(!overlap(title, rb), `${size}: the refusal ${rb} covers the dialog's title ${title}: ${said}`);
    assert.ok(!overlap(firstField, rb), `${size}: the refusal ${rb} covers the dialog's first field ${firstField}: ${said}`);
    await s.click(xp.button('Cancel', dialog));
    await s.gone("//div[@role='alert']", 10000);

    // A restore under way holds the rows: their ✕ is drawn as disabled, under the 3:1 contrast that
    // marks a control one can press, where the enabled one reads as text does.
    const doomed = await withFiles(`Doomed ${size}`);
    assert.equal((await s.call('CreateBackup', doomed.id)).error, undefined);
    await s.click(xp.nav('Dashboard'));
    await openServer(s, doomed.name);
    await s.click(tab('Backups'));
    const cross = "//li[contains(@class, 'list-row')]/button[normalize-space()='✕']";
    const contrast = ({ text, behind }) => (luminance(text) + 0.05) / (luminance(behind) + 0.05);
    const enabled = await pageRead(s, 'drawn(arguments[0])', { [ELEMENT]: await s.el(`${cross}[not(@disabled)]`) });
    assert.ok(contrast(enabled) >= 4.5, `${size}: the enabled ✕ ${JSON.stringify(enabled)} is faint`);
    await s.click(xp.button('Restore'));
    await watch(
      s,
      '(() => { const x = [...document.querySelectorAll("li.list-row button")].find((b) => b.textContent === "✕");' +
        ' return { restoring: Boolean(button("Restoring…")), disabled: x?.disabled, drawn: x && drawn(x) }; })()',
    );
    await s.click(xp.button('Confirm'));
    if (await s.find(xp.button('Restoring…'))) await s.screenshot(path.join(shots, `pages-backups-restoring-${size}.png`));
    await toastSays('Backup restored from archive.', `${size}: the restore`);
    const restoring = (await watched(s)).filter((w) => w.restoring);
    assert.ok(restoring.length > 0, `${size}: the restore was never shown under way`);
    for (const w of restoring) {
      assert.equal(w.disabled, true, `${size}: a ✕ is offered during the restore`);
      assert.ok(contrast(w.drawn) < 3, `${size}: the disabled ✕ ${JSON.stringify(w.drawn)} looks as one to press (contrast ${contrast(w.drawn).toFixed(2)})`);
    }
    await s.gone("//div[@role='status' and contains(@class, 'toast')]", 10000);

    // A delete pressed in the Servers page's dialog runs in it to its end: its Cancel disabled,
    // Escape (pressed at once) closing nothing, and its row under the dialog held.
    const held = [['Start', true], ['Deleting…', true], ['Open', true]];
    await s.click(xp.nav('Servers'));
    await s.click(`//button[@aria-label=${lit(`Delete ${doomed.name}`)}]`);
    const deleteDialog = xp.dialog('Delete server');
    await s.click(xp.checkbox("Also delete the server's files from disk", deleteDialog));
    await watch(
      s,
      '(() => { const d = document.querySelector("[role=dialog][aria-label=\'Delete server\']");' +
        ' const st = { deleting: Boolean(d && button("Deleting…", d)), dialog: Boolean(d), cancel: d ? button("Cancel", d)?.disabled : null,' +
        `   row: rowOf(${JSON.stringify(doomed.name)}), toast: toastText() };` +
        ' if (st.deleting && !w.once) { w.once = true; window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })); }' +
        ' return st; })()',
    );
    await s.click(xp.button('Delete server', deleteDialog));
    if (await s.find(xp.button('Deleting…', deleteDialog))) await s.screenshot(path.join(shots, `pages-servers-deleting-${size}.png`));
    await toastSays(`Deleted “${doomed.name}”.`, `${size}: the delete`);
    await s.gone(deleteDialog);
    let seen = await watched(s);
    let under = seen.filter((w) => w.deleting);
    assert.ok(under.length > 0, `${size}: the delete was never shown under way`);
    for (const w of under) assert.equal(w.cancel, true, `${size}: the delete under way could be cancelled`);
    // Held until the list drops it.
    for (const w of under) if (w.row !== null) assert.deepEqual(w.row, held, `${size}: the row of a server being deleted: ${JSON.stringify(seen)}`);
    assert.ok(under.some((w) => w.row !== null), `${size}: the row went before the delete began`);
    const first = seen.indexOf(under[0]);
    const letGo = seen.slice(first).find((w) => !w.dialog && w.toast === null);
    assert.equal(letGo, undefined, `${size}: the dialog went before the delete ended`);
    assert.equal(fs.existsSync(doomed.directory), false, `${size}: the files stay`);
    assert.equal(await pageRead(s, `rowOf(${JSON.stringify(doomed.name)})`), null, `${size}: the row stays`);
    await s.gone("//div[@role='status' and contains(@class, 'toast')]", 10000);

    // A delete pressed in the Settings tab, at the foot of its long card: its button in view and
    // no Cancel while it runs; it goes on when the page is left, and its message follows there.
    const doomed2 = await withFiles(`Doomed twice ${size}`);
    await s.click(xp.nav('Dashboard'));
    await openServer(s, doomed2.name);
    await s.click(tab('Settings'));
    await s.click(xp.button('Delete server'));
    await s.click(xp.checkbox('also delete files'));
    await watch(
      s,
      '(() => { const z = document.querySelector(".danger-zone"), b = z && button("Deleting…", z), c = b?.nextElementSibling;' +
        ' return { deleting: Boolean(b), inView: b ? whole(b) : null, cancel: c ? c.textContent === "Cancel" && c.disabled : null }; })()',
    );
    await s.click(xp.button('Confirm delete'));
    if (await s.find(xp.button('Deleting…'))) await s.screenshot(path.join(shots, `pages-settings-deleting-${size}.png`));
    await s.click(xp.nav('Servers'));
    await toastSays(`Deleted “${doomed2.name}”.`, `${size}: the delete`);
    seen = await watched(s);
    under = seen.filter((w) => w.deleting);
    assert.ok(under.length > 0, `${size}: the delete was never shown under way`);
    for (const w of under) {
      assert.equal(w.inView, true, `${size}: the Deleting… button is out of view`);
      assert.equal(w.cancel, true, `${size}: the delete under way can be cancelled`);
    }
    await waitFor('the row to go', async () => (await pageRead(s, `rowOf(${JSON.stringify(doomed2.name)})`)) === null);
    assert.equal(fs.existsSync(doomed2.directory), false, `${size}: the files stay`);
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

    // Signing out while it shows takes it away.
    await s.click(xp.button('Sign out'));
    await s.el(xp.text('Sign in to your control deck'));
    assert.equal(await s.find("//*[contains(@class, 'toast')]"), null, `${size}: a message outlives the sign-out`);
    await signIn(s);
  }
}
