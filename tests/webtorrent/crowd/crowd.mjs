// Drives crowd.js in headless Chromium: node crowd.mjs '<json args>'.
// args: trackerUrl, torrents [{infoHash, segment}], perTorrent, everyMs, minGapMs, stopFile.
// minGapMs: least time between the starts of two joins of one torrent.
// Joins perTorrent peers to every torrent (torrents side by side, peers of one torrent one after
// another), prints "JOINED <state json>", then "STATE <json>" every second until the file
// stopFile exists, then closes every connection and prints "DONE". Any failure: "ERROR <text>".
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { openPage } from '../browser-peer/launch.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const args = JSON.parse(process.argv[2])
let browser
try {
  browser = await openPage({ '/peer.js': path.join(here, '../browser-peer/peer.js'), '/crowd.js': path.join(here, 'crowd.js') })
  const { page } = browser
  await Promise.all(args.torrents.map(async (t, n) => {
    for (let k = 0; k < args.perTorrent; k++) {
      const peerId = `crowd-${String(n).padStart(3, '0')}-${String(k).padStart(10, '0')}`
      const started = Date.now()
      try {
        await page.evaluate((a) => window.crowd.join(a), { trackerUrl: args.trackerUrl, infoHash: t.infoHash, segment: t.segment, peerId, everyMs: args.everyMs })
      } catch (e) {
        throw new Error(`peer ${k} of torrent ${n}: ${e && e.message ? e.message : e}`)
      }
      // The node takes only so many remote offers per second from a tracker and drops the rest.
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, args.minGapMs - (Date.now() - started))))
    }
  }))
  console.log(`JOINED ${JSON.stringify(await page.evaluate(() => window.crowd.state()))}`)
  while (!fs.existsSync(args.stopFile)) {
    await new Promise((resolve) => setTimeout(resolve, 1000))
    console.log(`STATE ${JSON.stringify(await page.evaluate(() => window.crowd.state()))}`)
  }
  await page.evaluate(() => window.crowd.close())
  console.log('DONE')
} catch (e) {
  console.log(`ERROR ${String(e && e.message ? e.message : e)}`)
} finally {
  if (browser) await browser.close()
}
