// A real SMTP server on 127.0.0.1 for the notification checks: the npm smtp-server peer of the
// notification tests (tests/notify/node/smtp_peer.js), with a fresh self-signed certificate.
//
//   const smtp = await startSmtpPeer();
//   ... smtp.plainPort (no STARTTLS offered), smtp.tlsPort, smtp.user / smtp.pass (AUTH PLAIN)
//   const rec = await smtp.next();   // the record of the next connection that closed
//   await smtp.stop();
//
// A record: {listener, clientPlaintext, secured, auths: [{username, password, secure}],
// messages: [{from, to, data}]}; `text` of a message is its data decoded.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const peerDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../notify/node');

const running = new Set();
process.on('exit', () => {
  for (const p of running) p.kill('SIGKILL');
});

class SmtpPeer {
  constructor(proc, dir, ready, { user, pass }) {
    this.proc = proc;
    this.dir = dir;
    this.tlsPort = ready.tls;
    this.plainPort = ready.plain;
    this.user = user; // the one account the peer accepts
    this.pass = pass;
    this.records = [];
    this.waiters = [];
  }

  push(rec) {
    for (const m of rec.messages ?? []) m.text = Buffer.from(m.data, 'base64').toString('utf8');
    this.records.push(rec);
    for (const w of this.waiters.splice(0)) w();
  }

  // The next connection record, or an error after `timeout` ms.
  async next(timeout = 20000) {
    const end = Date.now() + timeout;
    while (this.records.length === 0) {
      const left = end - Date.now();
      if (left <= 0) throw new Error('timed out waiting for an SMTP connection');
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
    return this.records.shift();
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      const ended = new Promise((r) => this.proc.once('exit', r));
      this.proc.stdin.end(); // the peer exits when its standard input closes
      await ended;
    }
    running.delete(this.proc);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function startSmtpPeer() {
  if (!fs.existsSync(path.join(peerDir, 'node_modules', 'smtp-server'))) {
    throw new Error(`${peerDir} has no node_modules: run scripts/install-deps`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mavol-e2e-smtp-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
    '-keyout', key, '-out', cert,
  ], { stdio: 'ignore' });

  const peer = { user: 'alerts@example.org', pass: 'e2e mail pass' };
  const proc = spawn(process.execPath, [path.join(peerDir, 'smtp_peer.js'), JSON.stringify({ cert, key, ...peer })], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  running.add(proc);

  let smtp = null;
  let buf = '';
  const ready = new Promise((resolve, reject) => {
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`the SMTP peer ended (${code}) before it was ready`)));
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', (chunk) => {
      buf += chunk;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const rec = JSON.parse(buf.slice(0, nl));
        buf = buf.slice(nl + 1);
        if (rec.ready) {
          smtp = new SmtpPeer(proc, dir, rec.ready, peer);
          resolve(smtp);
        } else {
          smtp?.push(rec);
        }
      }
    });
  });
  const timeout = new Promise((_, reject) =>
    setTimeout(() => reject(new Error('the SMTP peer did not start')), 20000).unref(),
  );
  return Promise.race([ready, timeout]);
}
