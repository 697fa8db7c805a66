#!/usr/bin/env node
// Headless Firefox ESR with the browser harness's scriptable WebRTC peer (page.js), driven by
// the same JSON lines as the Chromium driver, so the same C++ tests run against a second engine.
// Run inside netns-run; the namespace needs a default route, or Firefox gathers no candidate.
'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const sourceDir = process.env.EDGESEED_REAL_SOURCE_DIR || path.join(__dirname, '..', '..', '..');
module.paths.push(path.join(sourceDir, 'node_modules'));
const puppeteer = require('puppeteer-core');
const { run } = require(path.join(sourceDir, 'tests/harness/browser/request_loop.cjs'));

const PAGE_JS = fs.readFileSync(path.join(sourceDir, 'tests/harness/browser/page.js'), 'utf8');
const PAGE_HTML = '<!doctype html><html><head><meta charset="utf-8"><title>edgeseed peer</title>' +
  '<script src="/page.js"></script></head><body></body></html>';

run('firefox-harness', async ({ log, atExit }) => {
  // 127.0.0.1 is a secure origin, which getUserMedia needs; the page never leaves the namespace.
  const server = http.createServer((req, res) => {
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
  atExit(() => server.close());
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'edgeseed-firefox-'));
  atExit(() => fs.rmSync(profileDir, { recursive: true, force: true }));
  const browser = await puppeteer.launch({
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
  atExit(() => browser.close());
  const page = await browser.newPage();
  page.on('console', (m) => log(`console.${m.type()}:`, m.text()));
  page.on('pageerror', (e) => log('page error:', e.message));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  return (cmd, a) => page.evaluate((c, x) => window.harness.run(c, x), cmd, a);
});
