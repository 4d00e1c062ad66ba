// Command-line face of peer_crypto.js for the crypto tests: prints one JSON object.
'use strict';
const p = require('./peer_crypto');

const [cmd, ...a] = process.argv.slice(2);
let out;
if (cmd === 'phone') {
  const [hostPub, installId, plaintext] = a;
  const peer = p.newPeerKey();
  const key = p.deviceKey(peer, hostPub, installId);
  out = { priv: peer.priv, pub: peer.pub, key: p.b64(key), box: p.seal(key, plaintext),
          match: p.matchCode(hostPub, peer.pub) };
} else if (cmd === 'open') {
  const [priv, hostPub, installId, box] = a;
  out = { plain: p.open(p.deviceKey(p.newPeerKey(priv), hostPub, installId), box) };
} else if (cmd === 'mac') {
  const [secret, id, installId, hostPub, akPub] = a;
  out = { mac: p.enrollMac(p.unb64(secret), id, installId, hostPub, akPub) };
}
process.stdout.write(JSON.stringify(out));
