// Drives page.js in headless Chromium for bench_peer: node bench.mjs '<json args>'.
// Lines on stdout: "JOINED <n>" once every peer has its channel, then (after "GO" on stdin)
// "RESULT <json>" for the fetch and "REFERENCE <json>" for the in-page reference.
import { chromium } from 'playwright-core'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import readline from 'node:readline'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const args = JSON.parse(process.argv[2])
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'edgeseed-bench-peer-'))
const lines = readline.createInterface({ input: process.stdin })
const nextLine = () => new Promise((resolve) => lines.once('line', resolve))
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
  await page.route('http://localhost/**', (route) => {
    const url = new URL(route.request().url())
    if (url.pathname === '/page.js') return route.fulfill({ status: 200, contentType: 'text/javascript', body: fs.readFileSync(path.join(here, 'page.js')) })
    return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><script src="/page.js"></script>' })
  })
  await page.goto('http://localhost/')
  for (let k = 0; k < args.peers; k++) {
    const peerId = `bench-peer-${String(k).padStart(9, '0')}`
    await page.evaluate((a) => window.bench.join(a), { trackerUrl: args.trackerUrl, infoHash: args.infoHash, peerId })
  }
  console.log(`JOINED ${args.peers}`)
  await nextLine()
  const result = await page.evaluate((a) => window.bench.fetchAll(a.url, a.segments), args)
  console.log(`RESULT ${JSON.stringify(result)}`)
  const total = args.segments.reduce((n, s) => n + s.size, 0)
  const reference = await page.evaluate((a) => window.bench.reference(a.peers, a.total), { peers: args.peers, total })
  console.log(`REFERENCE ${JSON.stringify(reference)}`)
} catch (e) {
  console.log(`RESULT ${JSON.stringify({ error: String(e && e.message ? e.message : e) })}`)
} finally {
  lines.close()
  if (context) await context.close().catch(() => {})
  fs.rmSync(profile, { recursive: true, force: true })
}
