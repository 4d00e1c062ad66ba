// A real SMTP server for the e-mail tests, on 127.0.0.1 with ephemeral ports:
//   "tls":   offers STARTTLS, AUTH PLAIN
//   "plain": offers no STARTTLS, still accepts AUTH PLAIN over plain text (so a client that sends
//            credentials without TLS is caught doing it)
// Usage: node smtp_peer.js CONFIG_JSON, with {cert, key, user, pass}.
// Prints one JSON line {"ready": {"tls": port, "plain": port}}, then one line per closed
// connection: {"listener", "clientPlaintext" (base64 of what the client sent before TLS),
// "secured", "auths": [{username, password, secure}], "messages": [{from, to, data (base64)}]}.
'use strict';
const fs = require('fs');
const { SMTPServer } = require('smtp-server');

const cfg = JSON.parse(process.argv[2]);
const key = fs.readFileSync(cfg.key);
const cert = fs.readFileSync(cfg.cert);

function makeServer(name, offerStartTls) {
  const conns = new Map();  // remote port -> record
  const record = (port) => {
    if (!conns.has(port)) {
      conns.set(port, { listener: name, plain: [], secured: false, auths: [], messages: [] });
    }
    return conns.get(port);
  };
  const server = new SMTPServer({
    secure: false,
    key,
    cert,
    hideSTARTTLS: !offerStartTls,
    authMethods: ['PLAIN'],
    authOptional: true,
    allowInsecureAuth: true,
    logger: false,
    onSecure(socket, session, cb) {
      record(session.remotePort).secured = true;
      cb();
    },
    onAuth(auth, session, cb) {
      record(session.remotePort).auths.push({
        username: auth.username, password: auth.password, secure: session.secure === true,
      });
      if (auth.username === cfg.user && auth.password === cfg.pass) return cb(null, { user: auth.username });
      return cb(new Error('Invalid username or password'));
    },
    onData(stream, session, cb) {
      const chunks = [];
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => {
        record(session.remotePort).messages.push({
          from: session.envelope.mailFrom ? session.envelope.mailFrom.address : null,
          to: session.envelope.rcptTo.map((r) => r.address),
          data: Buffer.concat(chunks).toString('base64'),
        });
        cb();
      });
    },
    onClose(session) {
      const rec = record(session.remotePort);
      conns.delete(session.remotePort);
      rec.clientPlaintext = Buffer.concat(rec.plain).toString('base64');
      delete rec.plain;
      process.stdout.write(JSON.stringify(rec) + '\n');
    },
  });
  server.on('error', () => {});
  // Bytes as the client sent them on the wire; after a STARTTLS upgrade the TLS socket takes
  // over the stream, so what is kept here is exactly the plaintext part.
  server.server.prependListener('connection', (socket) => {
    const rec = record(socket.remotePort);
    socket.on('data', (chunk) => {
      if (!rec.secured) rec.plain.push(Buffer.from(chunk));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.server.address().port)));
}

Promise.all([makeServer('tls', true), makeServer('plain', false)]).then(([tls, plain]) => {
  process.stdout.write(JSON.stringify({ ready: { tls, plain } }) + '\n');
});
// Ends with the test that started it.
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
