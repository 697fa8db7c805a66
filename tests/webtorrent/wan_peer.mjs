// One browser peer of the WAN bench's page (bench/wan/wan.js) for end-to-end tests, in a
// browser on whichever side of a shaped link this script runs:
//   "$EDGESEED_LINK_FAR_RUN" node wan_peer.mjs '<json args>' [chromium|firefox]
// args: trackerUrl, infoHash (hex), peerId, url, segments [{id, size, sha1}], offer (bool).
// Offering, it announces with its offer and the node answers; otherwise it announces without one,
// prints "ANNOUNCED" once the tracker has it in the swarm, and answers the node's next offer.
// Then it fetches every segment once and prints "RESULT <json>" ({segments:[{id, bytes, sha1,
// maxChunk}]} or {error}). Each wait allows minutes: a slow path must not read as a lost one.
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { openPage } from '../harness/link/open_page.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const args = JSON.parse(process.argv[2])
let browser
try {
  browser = await openPage({
    '/peer.js': path.join(here, 'browser-peer/peer.js'),
    '/wan.js': path.join(here, '../../bench/wan/wan.js')
  }, { engine: process.argv[3] || 'chromium' })
  const { page } = browser
  const call = async (cmd, a) => {
    const r = await page.evaluate((x) => window.wan.run(x.cmd, x.a), { cmd, a })
    if (r.error !== undefined) throw new Error(`${cmd}: ${r.error}`)
    return r.result
  }
  const meet = { trackerUrl: args.trackerUrl, infoHash: args.infoHash, peerId: args.peerId }
  if (args.offer) {
    await call('join', meet)
  } else {
    await call('announce', meet)
    console.log('ANNOUNCED')
    await call('joined', {})
  }
  const r = await call('fetch', { target: 'node', url: args.url, segments: args.segments, once: true })
  console.log(`RESULT ${JSON.stringify({ segments: r.peers[0].got })}`)
  await call('close', {})
} catch (e) {
  console.log(`RESULT ${JSON.stringify({ error: String(e && e.message ? e.message : e) })}`)
} finally {
  if (browser) await browser.close()
}
