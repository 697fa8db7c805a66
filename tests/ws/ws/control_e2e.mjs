// End-to-end test of the control connection against the control-server simulator.
//   node control_e2e.mjs <node binary> <footprint_store binary>
// The binary is started with "--confile <config.yml>" (wssconn and stor sections) and must log
// to standard error; all long waits are shortened through EDGESEED_TEST_TIME_DIVISOR.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SIM = path.join(here, '../../../tools/control-sim/control-sim.js');
// The node under test and how it is started; the only line to change for another binary.
const nodeCommand = (confile) => [process.argv[2], '--confile', confile];

const DIVISOR = 30; // 60 s pings -> 2 s, 5 s ticks -> 167 ms, 10-60 s pauses -> 0.33-2 s
const S = (seconds) => (seconds * 1000) / DIVISOR;
const CLIENT_ID = '0123456789abcdef';
const SIGN_KEY = 'fedcba9876543210';
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'control-e2e-'));
const children = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every child dies with this test, also when the test itself is killed.
function start(cmd, args, env = {}) {
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', cmd, ...args], {
    env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.push(child);
  child.lines = [];
  for (const stream of [child.stdout, child.stderr]) {
    let rest = '';
    stream.on('data', (d) => {
      const parts = (rest + d.toString()).split('\n');
      rest = parts.pop();
      child.lines.push(...parts);
    });
  }
  return child;
}

function stop(child) {
  if (child.exitCode === null) child.kill('SIGKILL');
}

async function waitFor(what, fn, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

async function startSim(extra = [], key = SIGN_KEY) {
  const sim = start('node', [SIM, '--listen', '127.0.0.1:0', '--api', '127.0.0.1:0',
    '--client-id', CLIENT_ID, '--sign-key', key, '--record', path.join(tmp, `sim-${children.length}.jsonl`), ...extra]);
  const ready = await waitFor('simulator', () => sim.lines.find((l) => l.startsWith('{"ready"')), 10000);
  const { port, api } = JSON.parse(ready);
  const call = async (method, p, body) => {
    const res = await fetch(`http://127.0.0.1:${api}${p}`, { method, body });
    return res.json();
  };
  return { proc: sim, port, call, messages: () => call('GET', '/messages') };
}

function startNode(addr, env = {}, store = tmp) {
  const confile = path.join(tmp, `config-${children.length}.yml`);
  fs.writeFileSync(confile, `wssconn:\n  addr: ${addr}\n  client_id: ${CLIENT_ID}\n  sign_key: ${SIGN_KEY}\n` +
    `stor:\n  dirname: ${store}\n`);
  const [cmd, ...args] = nodeCommand(confile);
  return start(cmd, args, { EDGESEED_TEST_TIME_DIVISOR: String(DIVISOR), ...env });
}

const of = (recs, kind, conn) => recs.filter((r) => r.kind === kind && (conn === undefined || r.conn === conn));
const logHas = (node, text) => node.lines.some((l) => l.includes(text));

const DEVICE_KEYS = ['peer_id', 'dev_type', 'dev_vendor', 'dev_model', 'ram_size', 'ram_avail',
  'storage_size', 'storage_avail', 'pver', 'enabled', 'is_sleep'];

function checkInitInfo(text) {
  assert.match(text, /^\{"op":1,"d":\{"type":"edgeInitInfo","data":\{"peer_id":/);
  const m = JSON.parse(text);
  assert.deepEqual(Object.keys(m.d.data), [...DEVICE_KEYS, 'resources']);
  assert.equal(m.d.data.pver, '1.0.2');
  assert.deepEqual(m.d.data.resources, []);
  assert.ok(text.includes('"dev_vendor":"Acme\\u003c\\u0026\\u003e"'), text);
}

async function plainLink() {
  const sim = await startSim();
  const node = startNode(`ws://127.0.0.1:${sim.port}`);
  try {
    // Login verified; the first message is the init report.
    let recs = await waitFor('first text', async () => {
      const r = await sim.messages();
      return of(r, 'text').some((t) => t.dir === 'in') && r;
    }, 5000);
    assert.equal(of(recs, 'login').length, 1);
    const firstIn = recs.filter((r) => r.dir === 'in' && r.kind === 'text')[0];
    checkInitInfo(firstIn.data);

    // A text that is not a control message is logged and the link stays.
    await sim.call('POST', '/text', 'this is not json');
    await waitFor('unparsable text logged', () => logHas(node, '[MsgHandle] Unmarshal failed:'), 3000);

    // Answered pings keep the link up: several ping periods pass without a close.
    await waitFor('three answered pings', async () => of(await sim.messages(), 'ping').length >= 3, S(60) * 4);
    recs = await sim.messages();
    assert.equal(of(recs, 'closed').length, 0);
    assert.equal(of(recs, 'login').length, 1);
    assert.ok(logHas(node, '[ws-readMsgLoop] recv PONG'));
    assert.ok(logHas(node, '[ws-checkConn] send PING'));

    // Unanswered pings: the link ends at the first check after the third.
    await sim.call('POST', '/pings', JSON.stringify({ answer: false }));
    recs = await waitFor('close after silent pings', async () => {
      const r = await sim.messages();
      return of(r, 'closed', 1).length > 0 && r;
    }, S(60) * 5);
    const unanswered = of(recs, 'ping', 1).filter((p) => !p.answered);
    assert.equal(unanswered.length, 3, JSON.stringify(unanswered));
    const closedAt = Date.parse(of(recs, 'closed', 1)[0].ts);
    const lastPing = Date.parse(unanswered[2].ts);
    assert.ok(closedAt - lastPing <= S(5) + 300, `closed ${closedAt - lastPing} ms after the third ping`);

    // Reconnection within the pause, with a fresh login and the init report first again.
    recs = await waitFor('second login', async () => {
      const r = await sim.messages();
      return of(r, 'text', 2).length > 0 && r;
    }, S(60) + 3000);
    const [l1, l2] = of(recs, 'login');
    const gap = Date.parse(l2.ts) - closedAt;
    assert.ok(gap >= S(10) - 50 && gap <= S(60) + 500, `redial after ${gap} ms`);
    assert.notEqual(l1.tonce, l2.tonce);
    assert.notEqual(l1.auth, l2.auth);
    checkInitInfo(of(recs, 'text', 2).find((t) => t.dir === 'in').data);

    // A binary frame ends the link at once.
    await sim.call('POST', '/pings', JSON.stringify({ answer: true }));
    await sim.call('POST', '/binary', 'bin');
    const sentAt = Date.now();
    await waitFor('close after binary', async () => of(await sim.messages(), 'closed', 2).length > 0, 2000);
    assert.ok(Date.now() - sentAt < 1000);
    assert.ok(logHas(node, '[ws-readMsgLoop] invalid message type: 2'));

    // A dropped link is noticed by the reader and redialled.
    await waitFor('third login', async () => of(await sim.messages(), 'login').length >= 3, S(60) + 3000);
    await waitFor('third init', async () => of(await sim.messages(), 'text', 3).length > 0, 3000);
    await sim.call('POST', '/drop');
    await waitFor('read failure logged', () => logHas(node, '[ws-readMsgLoop] ReadMessage failed:'), 3000);
    await waitFor('fourth login', async () => of(await sim.messages(), 'login').length >= 4, S(60) + 3000);

    // Secrets stay out of the log.
    recs = await sim.messages();
    const log = node.lines.join('\n');
    assert.ok(!log.includes(SIGN_KEY), 'sign key logged');
    for (const l of of(recs, 'login')) assert.ok(!log.includes(l.auth), 'auth logged');
    assert.ok(logHas(node, `[runWsClient] start to dial ws://127.0.0.1:${sim.port}/v1?role=1&peer_id=`));
  } finally {
    stop(node);
    stop(sim.proc);
  }
}

async function wrongKey() {
  const sim = await startSim([], 'ffffffffffffffff');
  const node = startNode(`ws://127.0.0.1:${sim.port}`);
  try {
    await waitFor('two refused logins', async () => (await sim.call('GET', '/status')).refused >= 2, S(60) * 3);
    const status = await sim.call('GET', '/status');
    assert.equal(status.logins, 0);
    const failLines = () => node.lines.filter((l) => l.includes(`[runWsClient] dial ws://127.0.0.1:${sim.port}/v1?role=1&peer_id=`) &&
      l.includes('failed:'));
    await waitFor('two dial failures logged', () => failLines().length >= 2, 3000);
    const fails = failLines();
    assert.ok(fails.every((l) => l.includes('level=error')));
    assert.equal(of(await sim.messages(), 'login-refused')[0].reason, 'bad signature');
  } finally {
    stop(node);
    stop(sim.proc);
  }
}

function makeCerts() {
  const dir = path.join(tmp, 'pki');
  fs.mkdirSync(dir);
  const ossl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  ossl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=edgeseed test CA');
  ossl('req', '-x509', ...ec, '-keyout', 'other.key', '-out', 'other.pem', '-days', '2', '-subj', '/CN=other CA');
  ossl('req', ...ec, '-keyout', 'srv.key', '-out', 'srv.csr', '-subj', '/CN=localhost');
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=DNS:localhost\n');
  ossl('x509', '-req', '-in', 'srv.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'srv.pem', '-days', '2', '-extfile', 'ext.cnf');
  return dir;
}

async function tlsLink() {
  const pki = makeCerts();
  const sim = await startSim(['--cert', path.join(pki, 'srv.pem'), '--key', path.join(pki, 'srv.key')]);
  const cases = [
    { name: 'trusted', addr: `wss://localhost:${sim.port}`, ca: 'ca.pem', ok: true },
    { name: 'untrusted CA', addr: `wss://localhost:${sim.port}`, ca: 'other.pem', ok: false },
    { name: 'host name mismatch', addr: `wss://127.0.0.1:${sim.port}`, ca: 'ca.pem', ok: false },
  ];
  try {
    for (const c of cases) {
      const before = (await sim.call('GET', '/status')).logins;
      const node = startNode(c.addr, { SSL_CERT_FILE: path.join(pki, c.ca), SSL_CERT_DIR: path.join(pki, 'none') });
      try {
        if (c.ok) {
          await waitFor(`${c.name}: init report`, async () => {
            const r = await sim.messages();
            return r.some((m) => m.kind === 'text' && m.dir === 'in' && m.data.includes('"edgeInitInfo"'));
          }, 5000);
        } else {
          await waitFor(`${c.name}: dial failure`, () => node.lines.some((l) => l.includes('[runWsClient] dial wss://') &&
            l.includes('failed:')), 5000);
          assert.equal((await sim.call('GET', '/status')).logins, before, c.name);
          assert.ok(node.lines.some((l) => /certificate verify failed/.test(l)), node.lines.join('\n'));
        }
      } finally {
        stop(node);
      }
      if (c.ok && (await sim.call('GET', '/status')).connected) await sim.call('POST', '/drop');
    }
  } finally {
    stop(sim.proc);
  }
}

// A slow uplink: the simulator reads the node's bytes at 256 KiB/s, so the login report of a
// large store (megabytes) takes many times the write limit to cross. It must arrive whole on the
// first connection, with no reconnection and no failed send.
async function throttledLogin() {
  const RESOURCES = 12000;
  // In memory when the machine has it: writing thousands of small files to disk is slow.
  const store = fs.mkdtempSync(path.join(fs.existsSync('/dev/shm') ? '/dev/shm' : tmp, 'control-e2e-store-'));
  execFileSync(process.argv[3], ['make', store, String(RESOURCES), '1', '16']);
  const sim = await startSim();
  await sim.call('POST', '/pace', JSON.stringify({ bytesPerSecond: 256 * 1024 }));
  const node = startNode(`ws://127.0.0.1:${sim.port}`, {}, store);
  try {
    const init = await waitFor('login report', async () => of(await sim.messages(), 'text')
      .find((t) => t.dir === 'in' && t.data.includes('"edgeInitInfo"')), 120000);
    assert.ok(init.data.length > 2 * 1024 * 1024, `a report of ${init.data.length} bytes`);
    assert.equal(JSON.parse(init.data).d.data.resources.length, RESOURCES);
    const status = await sim.call('GET', '/status');
    assert.equal(status.logins, 1);
    assert.ok(status.connected);
    assert.ok(!logHas(node, '[ws-writeMsgLoop] send failed'));
    assert.ok(!logHas(node, 'ReadMessage failed'));
  } finally {
    stop(node);
    stop(sim.proc);
    fs.rmSync(store, { recursive: true, force: true });
  }
}

const only = process.env.CONTROL_E2E_ONLY;
const tests = Object.fromEntries(Object.entries({ plainLink, wrongKey, tlsLink, throttledLogin })
  .filter(([name]) => !only || name === only));
let failed = 0;
for (const [name, fn] of Object.entries(tests)) {
  const t0 = Date.now();
  try {
    await fn();
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (err) {
    failed++;
    console.log(`FAIL ${name}: ${err.stack}`);
  }
}
for (const c of children) stop(c);
if (!failed) fs.rmSync(tmp, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
