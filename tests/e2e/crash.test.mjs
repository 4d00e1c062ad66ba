// A crash in the real window: a server that crashes right after its ready line (a cause line,
// then a non-zero exit) shows the crash banner on its page with the reason and the countdown of
// the automatic restart; "Cancel restart" leaves it stopped, "Last output" shows the kept lines,
// "Dismiss" hides the banner; and the crash notification, set up on the Settings page, reaches a
// real SMTP server on loopback.
//
// The automatic restart itself (after its delay) is the crash guard's, tested on an injected clock
// in tests/app; here it is cancelled long before it is due.
//
// Run: MAVOL_BINARY=... FAKE_GAME_SERVER=... node --test tests/e2e/crash.test.mjs
// Screenshots of the banner go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { createAdmin, fakeGameServer, openServer, writeLaunchScript } from './lib/flows.mjs';
import { startRig, waitFor, xp } from './lib/rig.mjs';
import { startSmtpPeer } from './lib/smtp.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';
const MASK = '\u2022'.repeat(8);
const CAUSE = 'FATAL: level.dat is corrupt, cannot continue';

let rig, smtp;
before(async () => {
  fakeGameServer();
  [rig, smtp] = await Promise.all([startRig(), startSmtpPeer()]);
});
after(async () => {
  await Promise.all([rig?.stop(), smtp?.stop()]);
});

// Messages from the SMTP peer until one has each subject, keyed by subject.
async function mailsWithSubjects(subjects) {
  const seen = new Map();
  while (subjects.some((subj) => !seen.has(subj))) {
    const rec = await smtp.next();
    for (const m of rec.messages) {
      const subject = /^Subject: (.*)\r$/m.exec(m.text)?.[1];
      seen.set(subject, { ...m, auths: rec.auths });
    }
  }
  return seen;
}

const headers = (subject) =>
  'From: mavol@example.org\r\n' +
  'To: ops@example.org, oncall@example.org\r\n' +
  `Subject: ${subject}\r\n` +
  'MIME-Version: 1.0\r\n' +
  'Content-Type: text/plain; charset=UTF-8\r\n' +
  '\r\n';

test('a crash shows the banner, its restart is cancelled, and the alert is mailed', async () => {
  const s = await rig.open();
  await createAdmin(s);

  // E-mail alerts through the Settings page, to the peer's listener without STARTTLS (loopback,
  // so the password may go in the clear); the stored password comes back as the mask.
  await s.click(xp.nav('Settings'));
  const card = xp.card('Notifications');
  await s.type(xp.field('SMTP host', card), '127.0.0.1');
  await s.type(xp.field('SMTP port', card), String(smtp.plainPort));
  await s.type(xp.field('SMTP username', card), smtp.user);
  await s.type(xp.field('SMTP password', card), smtp.pass);
  await s.type(xp.field('From address', card), 'mavol@example.org');
  await s.type(xp.field('Send alerts to', card), 'ops@example.org, , oncall@example.org');
  await s.click(xp.button('Save', card));
  await s.el(xp.text('Notification settings saved.'));
  assert.deepEqual(await s.call('GetNotifyConfig'), {
    value: {
      discordWebhook: '',
      smtpHost: '127.0.0.1',
      smtpPort: smtp.plainPort,
      smtpUser: smtp.user,
      smtpPass: MASK,
      smtpFrom: 'mavol@example.org',
      smtpTo: 'ops@example.org, , oncall@example.org',
    },
  });

  // A game whose server crashes right after it is ready.
  const game = await s.call('CreateGame', {
    name: 'E2E Crashing Game',
    executableLinux: 'run.sh',
    stopCommand: 'stop',
    defaultPort: 27016,
    consoleReadyRegex: 'Server is ready',
  });
  assert.equal(game.error, undefined);
  const created = await s.call('CreateServer', { name: 'E2E Crash', gameId: game.value.id, port: 0, maxPlayers: 8 });
  assert.equal(created.error, undefined);
  const server = created.value;
  writeLaunchScript(server.directory, ['--game', 'e2e', '--ready', '--print', CAUSE, '--exit', '3']);

  await openServer(s, 'E2E Crash');
  await s.click(xp.button('Start', '//header'));

  // The banner: the reason and the countdown of the first of three attempts, ticking.
  const banner = "//div[@role='region' and @aria-label='Crash']";
  const line = `${banner}//div[@class='banner-line']`;
  const countdown = /^just now · exit code 3 · restarting in (\d+)s \(attempt 1 of 3\)$/;
  assert.equal(await s.text(`${banner}//div[@class='banner-title']`), 'This server crashed');
  const first = await waitFor('the countdown', async () => countdown.exec(await s.text(line)));
  assert.ok(Number(first[1]) <= 10, first[0]);
  await waitFor('the countdown to tick', async () => {
    const now = countdown.exec(await s.text(line));
    return now && Number(now[1]) < Number(first[1]);
  }, 5000);
  await s.screenshot(path.join(shots, 'crash-banner.png'));

  // Cancel restart: no restart pending, the server stays stopped.
  await s.click(xp.button('Cancel restart', banner));
  await waitFor('the line without countdown', async () => (await s.text(line)) === 'just now · exit code 3');
  await s.gone(xp.button('Cancel restart', banner));
  const state = await s.call('GetCrashState', server.id);
  assert.equal(state.value.pending, false);
  assert.equal(state.value.last.reason, 'exit code 3');
  assert.equal((await s.call('GetServer', server.id)).value.status, 'stopped');
  await s.el(xp.button('Start', '//header'));

  // Last output: the kept lines, the cause last, and the crash log, which holds it too.
  await s.click(xp.button('Last output', banner));
  const { logFile } = state.value.last;
  assert.equal(
    await s.text(`${banner}//pre[@class='banner-output']`),
    `Server is ready\n${CAUSE}\n\nFull crash log: ${logFile}`,
  );
  assert.match(fs.readFileSync(logFile, 'utf8'), new RegExp(`\\[out\\] ${CAUSE}\\n$`));
  await s.screenshot(path.join(shots, 'crash-output.png'));
  await s.click(xp.button('Hide output', banner));
  await s.gone(`${banner}//pre`);

  // Dismiss hides it until the next crash.
  await s.click(xp.button('Dismiss', banner));
  await s.gone(banner);
  assert.equal((await s.call('GetCrashState', server.id)).value.last, null);

  // The mail: the online alert of the ready line and the crash alert with the last output,
  // signed in with the stored password, to both recipients.
  const mails = await mailsWithSubjects(['Mavol: server online', 'Mavol: server crashed']);
  const crash = mails.get('Mavol: server crashed');
  assert.deepEqual(crash.auths, [{ username: smtp.user, password: smtp.pass, secure: false }]);
  assert.equal(crash.from, 'mavol@example.org');
  assert.deepEqual(crash.to, ['ops@example.org', 'oncall@example.org']);
  assert.equal(
    crash.text.replace(/\r\n$/, ''),
    headers('Mavol: server crashed') +
      `Server "E2E Crash" crashed (exit code 3). Last output:\r\nServer is ready\r\n${CAUSE}`,
  );
  assert.equal(
    mails.get('Mavol: server online').text.replace(/\r\n$/, ''),
    headers('Mavol: server online') + 'Server "E2E Crash" is now online.',
  );
});
