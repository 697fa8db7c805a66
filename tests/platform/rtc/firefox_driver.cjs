#!/usr/bin/env node
// Headless Firefox ESR with the browser harness's scriptable WebRTC peer (page.js), driven by
// the same JSON lines as the Chromium driver, so the same C++ tests run against a second engine.
// Run inside netns-run; the namespace needs a default route, or Firefox gathers no candidate.
'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');

const sourceDir = process.env.EDGESEED_REAL_SOURCE_DIR || path.join(__dirname, '..', '..', '..');
module.paths.push(path.join(sourceDir, 'node_modules'));
const puppeteer = require('puppeteer-core');

const PAGE_JS = fs.readFileSync(path.join(sourceDir, 'tests/harness/browser/page.js'), 'utf8');
const PAGE_HTML = '<!doctype html><html><head><meta charset="utf-8"><title>edgeseed peer</title>' +
  '<script src="/page.js"></script></head><body></body></html>';

const t0 = Date.now();
const log = (...a) => process.stderr.write(`[firefox-harness +${Date.now() - t0}ms] ${a.join(' ')}\n`);
const emit = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);

let browser = null;
let server = null;
let profileDir = null;
let quitting = false;
let inFlight = 0;

async function drainAndShutdown(code) {
  const deadline = Date.now() + 5000;
  while (inFlight > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  await shutdown(code);
}

async function shutdown(code) {
  if (quitting) return;
  quitting = true;
  try {
    if (browser) await browser.close();
  } catch (e) {
    log('close failed:', e.message);
  }
  if (server) server.close();
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
  process.exit(code);
}

async function main() {
  // 127.0.0.1 is a secure origin, which getUserMedia needs; the page never leaves the namespace.
  server = http.createServer((req, res) => {
    if (req.url === '/page.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      return res.end(PAGE_JS);
    }
    if (req.url === '/') {
      res.writeHead(200, { 'content-type': 'text/html' });
      return res.end(PAGE_HTML);
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'edgeseed-firefox-'));
  browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: process.env.EDGESEED_FIREFOX || '/usr/bin/firefox-esr',
    headless: true,
    userDataDir: profileDir,
    extraPrefsFirefox: {
      'media.peerconnection.ice.obfuscate_host_addresses': false,
      'media.navigator.streams.fake': true,
      'media.navigator.permission.disabled': true,
    },
  });
  const page = await browser.newPage();
  page.on('console', (m) => log(`console.${m.type()}:`, m.text()));
  page.on('pageerror', (e) => log('page error:', e.message));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  const init = await page.evaluate(() => window.harness.run('init', {}));
  if (init.error !== undefined) throw new Error(`page init: ${init.error}`);
  emit({ event: 'ready', ...init.result });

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
    page.evaluate((cmd, a) => window.harness.run(cmd, a), req.cmd, req.args || {})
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
