// The phone's and the web panel's side of the remote-access formats, on Node's own crypto only.
'use strict';
const crypto = require('crypto');

const SALT = Buffer.from('mavol-remote-v1');
const INFO_PREFIX = 'mavol|';
const MAC_PREFIX = 'mavol-enroll-v1|';

const b64 = (buf) => Buffer.from(buf).toString('base64url');
function unb64(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) throw new Error('bad encoding');
  return Buffer.from(text, 'base64url');
}

function newPeerKey(privText) {
  const ecdh = crypto.createECDH('prime256v1');
  if (privText) ecdh.setPrivateKey(unb64(privText));
  else ecdh.generateKeys();
  return { ecdh, priv: b64(ecdh.getPrivateKey()), pub: b64(ecdh.getPublicKey(null, 'uncompressed')) };
}

function deviceKey(peer, hostPub, installId) {
  const shared = peer.ecdh.computeSecret(unb64(hostPub));
  return Buffer.from(crypto.hkdfSync('sha256', shared, SALT, Buffer.from(INFO_PREFIX + installId), 32));
}

function seal(key, plaintext) {
  const iv = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', key, iv);
  const body = Buffer.concat([c.update(Buffer.from(plaintext)), c.final()]);
  return b64(Buffer.concat([iv, body, c.getAuthTag()]));
}

function open(key, box) {
  const raw = unb64(box);
  if (raw.length < 28) throw new Error('bad message');
  const d = crypto.createDecipheriv('aes-256-gcm', key, raw.subarray(0, 12));
  d.setAuthTag(raw.subarray(raw.length - 16));
  return Buffer.concat([d.update(raw.subarray(12, raw.length - 16)), d.final()]).toString();
}

function matchCode(hostPub, peerPub) {
  const d = crypto.createHash('sha256').update(`${hostPub}|${peerPub}`).digest();
  return String(d.readUInt16BE(0) % 10000).padStart(4, '0');
}

function enrollMac(secret, id, installId, hostPub, akPub) {
  return b64(crypto.createHmac('sha256', secret)
    .update(`${MAC_PREFIX}${id}|${installId}|${hostPub}|${akPub}`).digest());
}

const hashToken = (t) => crypto.createHash('sha256').update(t).digest('hex');

module.exports = { b64, unb64, newPeerKey, deviceKey, seal, open, matchCode, enrollMac, hashToken };
