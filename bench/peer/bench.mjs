// Drives page.js in headless Chromium for bench_peer: node bench.mjs '<json args>'.
// Lines on stdout: "JOINED <n>" once every peer has its channel, then (after "GO" on stdin)
// "RESULT <json>" for the fetch and "REFERENCE <json>" for the in-page reference.
import path from 'node:path'
import readline from 'node:readline'
import { fileURLToPath } from 'node:url'
import { openPage } from '../../tests/webtorrent/browser-peer/launch.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const args = JSON.parse(process.argv[2])
const lines = readline.createInterface({ input: process.stdin })
const nextLine = () => new Promise((resolve) => lines.once('line', resolve))
let browser
try {
  // peer.js brings the helpers page.js builds on.
  browser = await openPage({ '/peer.js': path.join(here, '../../tests/webtorrent/browser-peer/peer.js'), '/page.js': path.join(here, 'page.js') })
  const { page } = browser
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
  if (browser) await browser.close()
}
