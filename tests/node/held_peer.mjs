// The browser peer of tests/webtorrent/browser-peer (peer.js, unchanged) with every data channel
// it opens watched: node held_peer.mjs '<json args>'.
// Prints "ANNOUNCED", then "RESULT <json>" once the listed segments are in, then holds the
// connection until standard input ends; "CHANNEL_CLOSED <readyState>" whenever a channel of the
// page closes (the node dropping the connection shows up here).
import { chromium } from 'playwright-core'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const peerJs = path.join(here, '..', 'webtorrent', 'browser-peer', 'peer.js')
const args = JSON.parse(process.argv[2])
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'edgeseed-held-peer-'))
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
  await page.exposeFunction('channelClosed', (state) => console.log(`CHANNEL_CLOSED ${state}`))
  // Runs before peer.js: every channel the page creates reports its close.
  await page.addInitScript(() => {
    const create = RTCPeerConnection.prototype.createDataChannel
    RTCPeerConnection.prototype.createDataChannel = function (...a) {
      const dc = create.apply(this, a)
      dc.addEventListener('close', () => window.channelClosed(dc.readyState))
      return dc
    }
  })
  await page.route('http://localhost/**', (route) => {
    const url = new URL(route.request().url())
    if (url.pathname === '/peer.js') return route.fulfill({ status: 200, contentType: 'text/javascript', body: fs.readFileSync(peerJs) })
    return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><script src="/peer.js"></script>' })
  })
  await page.goto('http://localhost/')
  await page.exposeFunction('announced', () => console.log('ANNOUNCED'))
  const result = await page.evaluate((a) => window.browserPeer.run(a, () => window.announced()), args)
  console.log(`RESULT ${JSON.stringify(result)}`)
  await new Promise((resolve) => { process.stdin.on('end', resolve); process.stdin.on('close', resolve); process.stdin.resume() })
  await page.evaluate(() => window.browserPeer.close())
} catch (e) {
  console.log(`RESULT ${JSON.stringify({ error: String(e && e.message ? e.message : e) })}`)
} finally {
  if (context) await context.close().catch(() => {})
  fs.rmSync(profile, { recursive: true, force: true })
}
