#!/usr/bin/env node
// control-sim: a stand-in control server for operators and tests.
//
// It accepts the node's WebSocket login on "<listen>/v1?role=1&peer_id=..&tonce=..&auth=..",
// checks the signature (HMAC-SHA256 keyed with the 16 characters of the sign key over
// "role|peer_id|tonce|client_id", Base64 of "client_id:hex") and the tonce's freshness (within
// --tonce-window seconds of now and above every tonce seen before for that peer), and refuses a
// bad login with HTTP 401. Every event is recorded as one JSON line with a time stamp (to
// --record and in memory): logins (accepted or refused), texts and binary frames in both
// directions, pings and pongs, connection ends.
//
// Usage (npm package `ws` from the checkout's node_modules; run `bash scripts/setup` once):
//   node tools/control-sim/control-sim.js --listen 127.0.0.1:8900 --api 127.0.0.1:8901 \
//        --client-id 0123456789abcdef --sign-key fedcba9876543210 --record /tmp/ctl.jsonl \
//        [--cert cert.pem --key key.pem]   (wss:// instead of ws://)
//        [--tonce-window 300]
// Port 0 picks a free port; the chosen ports are printed on standard output as one JSON line:
//   {"ready":true,"port":8900,"api":8901}
//
// Command API (plain HTTP, bound to the --api address, which must be a loopback address):
//   POST /send      body: a control message (op 2 or op 4 JSON text); sent as one text frame to
//                   the current connection; the node's reply is recorded like every message.
//   POST /text      body: any text, sent as is (e.g. something that is not JSON).
//   POST /binary    body: bytes, sent as one binary frame.
//   POST /drop      closes the current connection's socket at once, without a close frame.
//   POST /pings     body {"answer":false} stops answering the node's pings, {"answer":true}
//                   answers them again.
//   POST /ping      sends a ping to the node (its pong is recorded).
//   POST /pace      body {"bytesPerSecond":n} reads the node's bytes at about n per second, in
//                   slices every 100 ms, on this and later connections (a slow uplink);
//                   {"bytesPerSecond":0} reads at full speed again.
//   GET  /messages  every record so far as a JSON array; ?since=N skips the first N.
//   GET  /status    {"connected":bool,"logins":n,"refused":n,"answerPings":bool}
// Every command answers 409 when it needs a connection and there is none.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

function parseArgs(argv) {
  const opts = { listen: '127.0.0.1:0', api: '127.0.0.1:0', tonceWindow: 300 };
  for (let i = 2; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '').replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    opts[key] = argv[i + 1];
  }
  opts.tonceWindow = Number(opts.tonceWindow);
  for (const need of ['clientId', 'signKey']) {
    if (!opts[need]) throw new Error(`missing --${need.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())}`);
  }
  return opts;
}

function splitHostPort(text) {
  const i = text.lastIndexOf(':');
  return { host: text.slice(0, i).replace(/^\[|\]$/g, ''), port: Number(text.slice(i + 1)) };
}

// The login query is read raw: its auth value is unescaped Base64, where '+' means '+'.
function rawQuery(url) {
  const q = url.indexOf('?');
  const pairs = {};
  if (q < 0) return { path: url, pairs };
  for (const part of url.slice(q + 1).split('&')) {
    const eq = part.indexOf('=');
    if (eq > 0) pairs[part.slice(0, eq)] = part.slice(eq + 1);
  }
  return { path: url.slice(0, q), pairs };
}

class ControlSim {
  constructor(opts) {
    this.opts = opts;
    this.records = [];
    this.recordFile = opts.record ? fs.openSync(opts.record, 'a') : null;
    this.conn = null;
    this.connCount = 0;
    this.logins = 0;
    this.refused = 0;
    this.answerPings = true;
    this.paceBps = 0;
    this.lastTonce = new Map();
  }

  record(entry) {
    const line = { ts: new Date().toISOString(), conn: this.connCount, ...entry };
    this.records.push(line);
    if (this.recordFile !== null) fs.writeSync(this.recordFile, JSON.stringify(line) + '\n');
  }

  // Returns the reason a login is refused, or null.
  checkLogin(url) {
    const { path, pairs } = rawQuery(url);
    if (path !== '/v1') return `unknown path ${path}`;
    const { role, peer_id: peerId, tonce, auth } = pairs;
    if (role === undefined || peerId === undefined || tonce === undefined || auth === undefined) {
      return 'missing query key';
    }
    if (!/^\d+$/.test(tonce)) return 'bad tonce';
    const decoded = Buffer.from(auth, 'base64').toString('latin1');
    const colon = decoded.indexOf(':');
    if (colon < 0) return 'bad auth';
    const clientId = decoded.slice(0, colon);
    const sig = Buffer.from(decoded.slice(colon + 1), 'latin1');
    if (clientId !== this.opts.clientId) return 'unknown client id';
    const want = Buffer.from(crypto.createHmac('sha256', this.opts.signKey)
      .update(`${role}|${peerId}|${tonce}|${clientId}`).digest('hex'), 'latin1');
    if (sig.length !== want.length || !crypto.timingSafeEqual(sig, want)) return 'bad signature';
    const nowUs = BigInt(Date.now()) * 1000n;
    const t = BigInt(tonce);
    const windowUs = BigInt(Math.round(this.opts.tonceWindow * 1e6));
    const diff = t > nowUs ? t - nowUs : nowUs - t;
    if (diff > windowUs) return 'stale tonce';
    const last = this.lastTonce.get(peerId);
    if (last !== undefined && t <= last) return 'replayed tonce';
    this.lastTonce.set(peerId, t);
    return null;
  }

  onUpgrade(req, socket, head) {
    const refusal = this.checkLogin(req.url);
    // Records name the peer; accepted logins also keep tonce and auth (single-use values that
    // tests compare between logins), never the sign key.
    const peer = rawQuery(req.url).pairs.peer_id;
    if (refusal !== null) {
      this.refused++;
      this.record({ dir: 'in', kind: 'login-refused', peer_id: peer, reason: refusal });
      socket.end('HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const { pairs } = rawQuery(req.url);
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      if (this.conn !== null) this.conn.terminate();
      this.connCount++;
      this.logins++;
      this.conn = ws;
      this.record({ dir: 'in', kind: 'login', peer_id: peer, tonce: pairs.tonce, auth: pairs.auth });
      this.paceReads(ws);
      ws.on('message', (data, isBinary) => {
        this.record({ dir: 'in', kind: isBinary ? 'binary' : 'text',
          data: isBinary ? data.toString('base64') : data.toString('utf8') });
      });
      ws.on('ping', (data) => {
        this.record({ dir: 'in', kind: 'ping', answered: this.answerPings });
        if (this.answerPings) ws.pong(data);
      });
      ws.on('pong', () => this.record({ dir: 'in', kind: 'pong' }));
      ws.on('close', () => {
        this.record({ dir: 'in', kind: 'closed' });
        if (this.conn === ws) this.conn = null;
      });
      ws.on('error', (err) => this.record({ dir: 'in', kind: 'error', data: String(err) }));
    });
  }

  // Pauses the socket once the slice's budget is read; a timer opens the next slice.
  paceReads(ws) {
    const sock = ws._socket;
    let slice = 0;
    sock.on('data', (d) => {
      slice += d.length;
      if (this.paceBps > 0 && slice >= this.paceBps / 10) sock.pause();
    });
    const timer = setInterval(() => {
      slice = 0;
      if (sock.isPaused()) sock.resume();
    }, 100);
    ws.on('close', () => clearInterval(timer));
  }

  async start() {
    const { host, port } = splitHostPort(this.opts.listen);
    this.wss = new WebSocketServer({ noServer: true, autoPong: false });
    const handler = (req, res) => { res.writeHead(404); res.end(); };
    this.server = this.opts.cert
      ? https.createServer({ cert: fs.readFileSync(this.opts.cert), key: fs.readFileSync(this.opts.key) }, handler)
      : http.createServer(handler);
    this.server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    await new Promise((ok) => this.server.listen(port, host, ok));

    const api = splitHostPort(this.opts.api);
    if (!['127.0.0.1', '::1', 'localhost'].includes(api.host)) throw new Error('--api must be a loopback address');
    this.apiServer = http.createServer((req, res) => this.onApi(req, res));
    await new Promise((ok) => this.apiServer.listen(api.port, api.host, ok));
    return { port: this.server.address().port, api: this.apiServer.address().port };
  }

  onApi(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const reply = (code, obj) => {
        res.writeHead(code, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      const url = new URL(req.url, 'http://x');
      const ws = this.conn;
      const needConn = () => { if (ws === null) reply(409, { error: 'not connected' }); return ws !== null; };
      try {
        switch (`${req.method} ${url.pathname}`) {
          case 'GET /messages':
            return reply(200, this.records.slice(Number(url.searchParams.get('since') || 0)));
          case 'GET /status':
            return reply(200, { connected: ws !== null, logins: this.logins, refused: this.refused,
              answerPings: this.answerPings });
          case 'POST /send':
          case 'POST /text':
            if (!needConn()) return;
            ws.send(body.toString('utf8'), { binary: false });
            this.record({ dir: 'out', kind: 'text', data: body.toString('utf8') });
            return reply(200, { ok: true });
          case 'POST /binary':
            if (!needConn()) return;
            ws.send(body, { binary: true });
            this.record({ dir: 'out', kind: 'binary', data: body.toString('base64') });
            return reply(200, { ok: true });
          case 'POST /drop':
            if (!needConn()) return;
            this.record({ dir: 'out', kind: 'drop' });
            ws.terminate();
            return reply(200, { ok: true });
          case 'POST /pings':
            this.answerPings = JSON.parse(body.toString('utf8') || '{}').answer !== false;
            return reply(200, { answerPings: this.answerPings });
          case 'POST /pace':
            this.paceBps = Number(JSON.parse(body.toString('utf8') || '{}').bytesPerSecond) || 0;
            return reply(200, { bytesPerSecond: this.paceBps });
          case 'POST /ping':
            if (!needConn()) return;
            ws.ping();
            this.record({ dir: 'out', kind: 'ping' });
            return reply(200, { ok: true });
          default:
            return reply(404, { error: 'unknown command' });
        }
      } catch (err) {
        return reply(400, { error: String(err) });
      }
    });
  }
}

module.exports = { ControlSim };

if (require.main === module) {
  const sim = new ControlSim(parseArgs(process.argv));
  sim.start().then((ports) => {
    process.stdout.write(JSON.stringify({ ready: true, ...ports }) + '\n');
  }, (err) => {
    process.stderr.write(`control-sim: ${err.message}\n`);
    process.exit(1);
  });
}
