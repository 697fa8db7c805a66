// Runs the browser peer (peer.js) in headless Chromium: node run.mjs '<json args>'.
// Prints "ANNOUNCED" once the peer's announce is out, "MIDWAY" once args.midway bytes of
// segments arrived, then one line "RESULT <json>".
import { chromium } from 'playwright-core'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const args = JSON.parse(process.argv[2])
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'edgeseed-browser-peer-'))
let context
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.EDGESEED_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns,LocalNetworkAccessChecks',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1']
  })
  const page = context.pages()[0] || await context.newPage()
  page.on('console', (m) => console.error(`page: ${m.text()}`))
  // http://localhost is a secure origin (getUserMedia, crypto.subtle); the route serves it.
  await page.route('http://localhost/**', (route) => {
    const url = new URL(route.request().url())
    if (url.pathname === '/peer.js') return route.fulfill({ status: 200, contentType: 'text/javascript', body: fs.readFileSync(path.join(here, 'peer.js')) })
    return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><script src="/peer.js"></script>' })
  })
  await page.goto('http://localhost/')
  await page.exposeFunction('announced', () => console.log('ANNOUNCED'))
  await page.exposeFunction('midway', () => console.log('MIDWAY'))
  const result = await page.evaluate((a) => window.browserPeer.run(a, () => window.announced(), () => window.midway()), args)
  console.log(`RESULT ${JSON.stringify(result)}`)
  // Holds the connection until standard input ends.
  await new Promise((resolve) => { process.stdin.on('end', resolve); process.stdin.on('close', resolve); process.stdin.resume() })
  await page.evaluate(() => window.browserPeer.close())
} catch (e) {
  console.log(`RESULT ${JSON.stringify({ error: String(e && e.message ? e.message : e) })}`)
} finally {
  if (context) await context.close().catch(() => {})
  fs.rmSync(profile, { recursive: true, force: true })
}
