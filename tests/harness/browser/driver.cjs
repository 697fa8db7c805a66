#!/usr/bin/env node
// Headless Chromium with a scriptable WebRTC peer, driven by JSON lines on stdin/stdout.
// Run it inside netns-run. Protocol and pitfalls: docs/browser-harness.md.
//
//   stdout: {"event":"ready","userAgent":...}            once the page is up
//           {"id":N,"ok":true,"result":{...}}            one reply per request
//           {"id":N,"ok":false,"error":"..."}
//   stdin:  {"id":N,"cmd":"createOffer","args":{...}}    requests run concurrently
//           {"cmd":"quit"} or end of input               waits up to 5 s for requests in
//                                                        flight, closes the browser, exits
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { chromium } = require('playwright-core');

const PAGE_JS = fs.readFileSync(path.join(__dirname, 'page.js'), 'utf8');
const PAGE_HTML = '<!doctype html><html><head><meta charset="utf-8"><title>edgeseed peer</title>' +
  '<script src="/page.js"></script></head><body></body></html>';

// Only stdout carries the protocol; everything else goes to stderr.
const t0 = Date.now();
const log = (...a) => process.stderr.write(`[browser-harness +${Date.now() - t0}ms] ${a.join(' ')}\n`);
const emit = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);

let context = null;
let profileDir = null;
let quitting = false;
let inFlight = 0;

// quit and end of input let requests already read finish (up to 5 s), so that
// `echo '{...}' | driver.cjs` prints its reply.
async function drainAndShutdown(code) {
  const deadline = Date.now() + 5000;
  while (inFlight > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  await shutdown(code);
}

async function shutdown(code) {
  if (quitting) return;
  quitting = true;
  log('closing');
  try {
    if (context) await context.close();
  } catch (e) {
    log('close failed:', e.message);
  }
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
  log('closed');
  process.exit(code);
}

async function main() {
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'edgeseed-chromium-'));
  const args = [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    '--host-resolver-rules=MAP * ~NOTFOUND',
  ];
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.EDGESEED_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
  });
  const page = context.pages()[0] || (await context.newPage());
  page.on('console', (m) => log(`console.${m.type()}:`, m.text()));
  page.on('pageerror', (e) => log('page error:', e.message));
  // http://localhost counts as a secure origin, which getUserMedia and WebRTC need; nothing
  // goes to the network: the route answers every request.
  await page.route('http://localhost/**', (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/page.js') {
      return route.fulfill({ status: 200, contentType: 'text/javascript', body: PAGE_JS });
    }
    if (url.pathname === '/') return route.fulfill({ status: 200, contentType: 'text/html', body: PAGE_HTML });
    return route.fulfill({ status: 404, body: '' });
  });
  await page.goto('http://localhost/');
  const init = await page.evaluate(() => window.harness.run('init', {}));
  if (init.error !== undefined) throw new Error(`page init: ${init.error}`);
  emit({ event: 'ready', ...init.result });
  log('ready');

  const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  rl.on('line', (line) => {
    if (!line.trim()) return;
    let req;
    try {
      req = JSON.parse(line);
    } catch (e) {
      emit({ id: null, ok: false, error: `bad request line: ${e.message}` });
      return;
    }
    if (req.cmd === 'quit') {
      drainAndShutdown(0);
      return;
    }
    inFlight++;
    page.evaluate(([cmd, a]) => window.harness.run(cmd, a), [req.cmd, req.args || {}])
      .then((r) => emit(r.error !== undefined ? { id: req.id, ok: false, error: r.error } : { id: req.id, ok: true, result: r.result }))
      .catch((e) => emit({ id: req.id, ok: false, error: String(e && e.message ? e.message : e).split('\n')[0] }))
      .finally(() => { inFlight--; });
  });
  rl.on('close', () => drainAndShutdown(0));
}

process.on('SIGTERM', () => shutdown(143));
process.on('SIGINT', () => shutdown(130));
main().catch((e) => {
  log('start failed:', e.stack || e.message);
  emit({ event: 'failed', error: String(e.message || e) });
  shutdown(1);
});
