// Writes test data sealed by an independent implementation (Node's crypto): a key file and
// values in the "enc:v1:" form, plus one value sealed under a different key. Run once:
//   node tests/secretbox/make_fixture.mjs
import { createCipheriv, randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const dataDir = join(dirname(fileURLToPath(import.meta.url)), 'data');
mkdirSync(dataDir, { recursive: true });

function seal(key, plain) {
  if (plain === '') return '';
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  const body = Buffer.concat([cipher.update(plain, 'utf8'), cipher.final()]);
  return 'enc:v1:' + Buffer.concat([nonce, body, cipher.getAuthTag()]).toString('base64');
}

const key = randomBytes(32);
const otherKey = randomBytes(32);
const plains = ['hunter2', 'pässwörd ☃ 日本 😀', 'x', '', 'a'.repeat(1000)];

writeFileSync(join(dataDir, 'secret.key'), key, { mode: 0o600 });
const fixture = {
  sealed: plains.map((plain) => ({ plain, sealed: seal(key, plain) })),
  foreign: seal(otherKey, 'sealed under another key'),
};
writeFileSync(join(dataDir, 'sealed.json'), JSON.stringify(fixture, null, 2) + '\n');
