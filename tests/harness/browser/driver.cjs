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
const { chromium } = require('playwright-core');
const { run } = require('./request_loop.cjs');

const PAGE_JS = fs.readFileSync(path.join(__dirname, 'page.js'), 'utf8');
const PAGE_HTML = '<!doctype html><html><head><meta charset="utf-8"><title>edgeseed peer</title>' +
  '<script src="/page.js"></script></head><body></body></html>';

run('browser-harness', async ({ log, atExit }) => {
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'edgeseed-chromium-'));
  atExit(() => fs.rmSync(profileDir, { recursive: true, force: true }));
  const args = [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    '--host-resolver-rules=MAP * ~NOTFOUND',
  ];
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.EDGESEED_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
  });
  atExit(() => context.close());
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
  return (cmd, a) => page.evaluate(([c, x]) => window.harness.run(c, x), [cmd, a]);
});
