// A relay for the remote-access tests: speaks the host's catalogue on /v1/host, plays phones and a
// web-panel account with Node's own crypto, and takes its orders from the test over POST /ctl.
//   node relay.js [--tls cert.pem key.pem]   prints {"port":N,"control":M,"proxy":P} once listening
//   on 127.0.0.1 (P: an http proxy whose every tunnel leads to the relay)
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');
const p = require('./peer_crypto');

const args = process.argv.slice(2);
const tls = args[0] === '--tls' ? { cert: fs.readFileSync(args[1]), key: fs.readFileSync(args[2]) } : null;

const config = { welcome: true, pong: true, httpStatus: 0, deny: null, pairCode: true, codeError: '' };
const state = { frames: [], upgrades: [], connections: 0, hello: null, host: null, connects: [] };
const phones = new Map();   // reqId or device id -> phone
const accounts = new Map(); // reqId or account id -> account
const tokens = new Map();   // enrolment token id -> { secret, account, email, akPub }
const replies = new Map();  // device id -> [box]
const waiters = [];

function toHost(frame) {
  if (state.host) state.host.send(typeof frame === 'string' ? frame : JSON.stringify(frame));
}
function notify() { for (const w of waiters.splice(0)) w(); }

function onFrame(m) {
  state.frames.push(m);
  switch (m.type) {
    case 'hello':
      state.hello = m;
      if (config.deny !== null) return state.host.close(4003, config.deny);
      if (config.welcome) toHost({ type: 'welcome' });
      break;
    case 'ping':
      if (config.pong) toHost({ type: 'pong' });
      break;
    case 'pair_start':
    case 'link_start':
      if (config.pairCode) {
        toHost({ type: m.type === 'pair_start' ? 'pair_code' : 'link_code', code: '123456',
                 exp: Math.floor(Date.now() / 1000) + 600, error: config.codeError });
      }
      break;
    case 'pair_ok': {
      const ph = phones.get(m.reqId);
      if (ph) {
        const box = JSON.parse(p.open(ph.key, m.box));
        Object.assign(ph, { paired: true, box, device: box.device, hostPubSeen: m.hostPub });
        phones.set(box.device, ph);
      }
      break;
    }
    case 'pair_deny': { const ph = phones.get(m.reqId); if (ph) ph.denied = true; break; }
    case 'link_ok': {
      const ac = accounts.get(m.reqId);
      if (ac) Object.assign(ac, { linked: true, box: JSON.parse(p.open(ac.key, m.box)) });
      break;
    }
    case 'link_deny': { const ac = accounts.get(m.reqId); if (ac) ac.denied = true; break; }
    case 'enroll': {
      const t = tokens.get(m.id);
      const h = state.hello;
      const want = t && p.enrollMac(t.secret, m.id, h.install, h.hostPub, m.akPub);
      if (!t || want !== m.mac) toHost({ type: 'enroll_error', error: config.enrollError ?? 'bad enrolment MAC' });
      else toHost({ type: 'enroll_ok', account: t.account, email: t.email });
      break;
    }
    case 'msg':
      if (!replies.has(m.to)) replies.set(m.to, []);
      replies.get(m.to).push(m.box);
      break;
  }
  notify();
}

function waitFor(test, ms) {
  return new Promise((resolve) => {
    const check = () => {
      const v = test();
      if (v !== undefined) return resolve(v);
      waiters.push(check);
    };
    setTimeout(() => resolve(undefined), ms);
    check();
  });
}

function peerOf(id) { return phones.get(id) || accounts.get(id); }

const commands = {
  config: (c) => { Object.assign(config, c.set); return {}; },
  state: () => ({ ...state, host: undefined, connected: !!state.host }),
  send: (c) => { toHost(c.frame); return {}; },
  close: (c) => { if (state.host) state.host.close(c.code, c.reason); return {}; },
  clearFrames: () => { state.frames = []; return {}; },
  pair: (c) => {
    const peer = p.newPeerKey();
    const reqId = c.reqId || crypto.randomBytes(6).toString('hex');
    const ph = { reqId, priv: peer.priv, pub: peer.pub, key: p.deviceKey(peer, state.hello.hostPub, state.hello.install) };
    phones.set(reqId, ph);
    toHost({ type: 'pair_req', reqId, name: c.name ?? 'Test phone', pub: c.pub ?? peer.pub });
    return { reqId, pub: peer.pub, match: p.matchCode(state.hello.hostPub, peer.pub) };
  },
  phone: (c) => { const ph = peerOf(c.id); return ph ? { ...ph, key: undefined } : {}; },
  link: (c) => {
    const peer = p.newPeerKey();
    const reqId = crypto.randomBytes(6).toString('hex');
    const ac = { reqId, account: c.account, email: c.email, pub: peer.pub,
                 key: p.deviceKey(peer, state.hello.hostPub, state.hello.install),
                 device: 'acct_' + c.account.slice(0, 16) };
    accounts.set(reqId, ac);
    accounts.set(ac.device, ac);
    toHost({ type: 'link_req', reqId, account: c.account, email: c.email, akPub: peer.pub });
    return { reqId, match: p.matchCode(state.hello.hostPub, peer.pub) };
  },
  enrollToken: (c) => {
    const peer = p.newPeerKey();
    const id = p.b64(crypto.randomBytes(16));
    const secret = crypto.randomBytes(32);
    const device = 'acct_' + c.account.slice(0, 16);
    const ac = { account: c.account, email: c.email, pub: peer.pub, device,
                 key: p.deviceKey(peer, state.hello.hostPub, state.hello.install) };
    accounts.set(device, ac);
    tokens.set(id, { secret, account: c.account, email: c.email });
    return { token: `mv1.${id}.${p.b64(secret)}.${peer.pub}` };
  },
  // A device request: sealed with the device's key (or as the test shapes it), then the reply
  // opened, or null when none comes.
  request: async (c) => {
    const peer = peerOf(c.id);
    const device = c.from ?? peer.device;
    const key = c.foreign ? crypto.randomBytes(32) : peer.key;
    const plain = c.raw ?? JSON.stringify({ id: crypto.randomBytes(8).toString('hex'), ts: Date.now(), d: 'p', ...c.req });
    let boxes = c.boxes ?? [c.box ?? p.seal(key, plain)];
    const before = (replies.get(device) || []).length;
    for (const box of boxes) toHost({ type: 'msg', from: device, box });
    const want = before + (c.expect ?? 1);
    const got = await waitFor(() => {
      const r = replies.get(device) || [];
      return r.length >= want ? r.slice(before) : undefined;
    }, c.timeoutMs ?? 3000);
    await new Promise((r) => setTimeout(r, c.settleMs ?? 0));
    const all = (replies.get(device) || []).slice(before);
    if (!got && all.length === 0) return { replies: [], plain };
    return { replies: all.map((b) => JSON.parse(p.open(peer.key, b))), plain };
  },
  seal: (c) => ({ box: p.seal(peerOf(c.id).key, c.plain) }),
  // Every reply a device has had so far, opened.
  replies: (c) => {
    const peer = peerOf(c.id);
    return { replies: (replies.get(peer.device) || []).map((b) => JSON.parse(p.open(peer.key, b))) };
  },
  waitFrame: async (c) => {
    const f = await waitFor(() => state.frames.find((m, i) => i >= (c.from ?? 0) && m.type === c.type), c.timeoutMs ?? 5000);
    return { frame: f ?? null };
  },
};

function onRequest(req, res) {
  if (req.method !== 'POST' || req.url !== '/ctl') { res.writeHead(404); return res.end(); }
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', async () => {
    try {
      const c = JSON.parse(body);
      const out = await commands[c.cmd](c);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(out));
    } catch (e) {
      res.writeHead(500);
      res.end(String(e && e.stack));
    }
  });
}

// The control channel is plain http on its own port, so a relay with a wrong certificate can
// still be driven.
const server = tls ? https.createServer(tls, () => {}) : http.createServer(() => {});
const control = http.createServer(onRequest);
const wss = new WebSocketServer({ noServer: true, maxPayload: 4 << 20 });
server.on('upgrade', (req, socket, head) => {
  state.upgrades.push(req.url);
  if (config.httpStatus) {
    socket.end(`HTTP/1.1 ${config.httpStatus} Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n`);
    return;
  }
  if (!req.url.startsWith('/v1/host?install=')) return socket.destroy();
  wss.handleUpgrade(req, socket, head, (ws) => {
    state.connections++;
    state.host = ws;
    ws.on('message', (data, isBinary) => {
      let m;
      try { m = JSON.parse(data.toString()); } catch { return; }
      onFrame(m);
    });
    ws.on('close', () => { if (state.host === ws) state.host = null; notify(); });
  });
});
// An http proxy in front of the relay: every CONNECT, whatever host it names, reaches the relay.
const net = require('net');
const proxy = http.createServer((req, res) => { res.writeHead(405); res.end(); });
proxy.on('connect', (req, client, head) => {
  state.connects.push(req.url);
  const up = net.connect(server.address().port, '127.0.0.1', () => {
    client.write('HTTP/1.1 200 Connection established\r\n\r\n');
    up.write(head);
    up.pipe(client);
    client.pipe(up);
  });
  const end = () => { up.destroy(); client.destroy(); };
  up.on('error', end);
  client.on('error', end);
});
server.listen(0, '127.0.0.1', () => {
  control.listen(0, '127.0.0.1', () => {
    proxy.listen(0, '127.0.0.1', () => {
      process.stdout.write(JSON.stringify({ port: server.address().port, control: control.address().port,
                                            proxy: proxy.address().port }) + '\n');
    });
  });
});
