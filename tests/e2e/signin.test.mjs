// Setup, sign-in and accounts in the real window: the first administrator, signing out and in,
// the remembered name across a restart of the program, an operator's limits, and the activity
// lines the application wrote along the way.
//
// Run: MAVOL_BINARY=build/<dir>/mavol node --test tests/e2e/signin.test.mjs
// Screenshots of the three screens go to MAVOL_E2E_SHOTS (default /tmp/mavol-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { startRig, waitFor, xp } from './lib/rig.mjs';

const shots = process.env.MAVOL_E2E_SHOTS || '/tmp/mavol-shots';
const submit = "//form//button[@type='submit']";
const formError = "//div[@role='alert']";

let rig;
before(async () => {
  rig = await startRig();
});
after(async () => {
  await rig?.stop();
});

async function signIn(s, name, password) {
  await s.type(xp.field('Username'), name);
  await s.type(xp.field('Password'), password);
  await s.click(submit);
}

async function signOut(s) {
  await s.click(xp.button('Sign out'));
  await s.el(xp.text('Sign in to your control deck'));
}

const sidebarUser = "//div[contains(concat(' ', @class, ' '), ' sidebar-user ')]";

test('first administrator, sign-in rules, remembered name, operator limits, activity', async () => {
  let s = await rig.open();

  // The window as the program builds it.
  const rect = await s.windowRect();
  assert.deepEqual([rect.width, rect.height], [1280, 820]);

  // First start: the set-up form; a mismatch is caught before anything is sent.
  await s.el(xp.text('Create your admin account to begin'));
  await s.screenshot(path.join(shots, 'setup.png'));
  await s.type(xp.field('Username'), 'admin');
  await s.type(xp.field('Password'), 'secret-pass');
  await s.type(xp.field('Confirm password'), 'secret-pas');
  await s.click(submit);
  assert.equal(await s.text(formError), 'Passwords do not match.');
  assert.deepEqual(await s.call('IsSetup'), { value: false });

  await s.type(xp.field('Confirm password'), 'secret-pass');
  await s.click(submit);
  await s.el(xp.nav('Activity'));
  // The driver's element text reads empty for a box that clips its overflow; innerText does not.
  assert.equal(await s.req('GET', `/element/${await s.el(sidebarUser)}/property/innerText`), 'admin');
  await s.screenshot(path.join(shots, 'signed-in.png'));

  // Signing in again: a wrong password, then the name in other letter case, remembered.
  await signOut(s);
  await s.screenshot(path.join(shots, 'signin.png'));
  await signIn(s, 'admin', 'wrong-pass');
  assert.equal(await s.text(formError), 'invalid username or password');
  await s.click(xp.checkbox('Remember username'));
  await signIn(s, 'ADMIN', 'secret-pass');
  await s.el(xp.nav('Activity'));
  assert.equal(await s.req('GET', `/element/${await s.el(sidebarUser)}/property/innerText`), 'admin');

  // The remembered name survives a restart of the program (browser storage in the data folder).
  s = await rig.restart();
  await s.el(xp.text('Sign in to your control deck'));
  await waitFor('the remembered name', async () => (await s.value(xp.field('Username'))) === 'ADMIN');
  assert.equal(await s.checked(xp.checkbox('Remember username')), true);
  await s.type(xp.field('Password'), 'secret-pass');
  await s.click(submit);

  // An operator made in Accounts sees no administrator cards and is refused the user list.
  await s.click(xp.nav('Settings'));
  await s.type(xp.field('New account username'), 'oscar');
  await s.type(xp.field('New account password'), 'oscar-pass');
  await s.click(xp.button('Add account'));
  await s.el(xp.text('Account created.'));
  await s.el(`//li[span[normalize-space()='oscar'] and span[normalize-space()='Operator']]`);
  await signOut(s);
  await s.click(xp.checkbox('Remember username')); // ticked from before; untick it
  await signIn(s, 'oscar', 'oscar-pass');
  await s.click(xp.nav('Settings'));
  await s.el("//h2[normalize-space()='Account — oscar']");
  assert.equal(await s.find("//h2[normalize-space()='Accounts']"), null);
  assert.deepEqual(await s.call('GetUsers'), { error: 'administrator access required' });

  // Activity: the start line of each run and every sign-in, newest first.
  await s.click(xp.nav('Activity'));
  await s.el("//li[@class='log-line']");
  const lines = await s.execute(
    "return [...document.querySelectorAll('.log-line .log-msg')].map((e) => e.textContent);",
  );
  assert.deepEqual(lines, [
    'Signed in: oscar',
    'Account created: oscar (operator)',
    'Signed in: admin',
    'Mavol 1.11.1 started',
    'Signed in: admin',
    'Admin account created: admin',
    'Mavol 1.11.1 started',
  ]);
});
