// Drives churn.js in headless Chromium: node churn.mjs '<json args>'.
// args: trackerUrl, torrents [{infoHash, segments: ["<url>+<id>", ...]}], slots, staggerMs,
// pauseMs [lo, hi], stopFile.
// Prints "STATE <json>" every 5 s until the file stopFile exists, then lets every peer finish its
// round and leave, and prints "DONE <json>". Any failure of the page: "ERROR <text>".
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { openPage } from '../../tests/webtorrent/browser-peer/launch.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const args = JSON.parse(process.argv[2])
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
let browser
try {
  browser = await openPage({ '/peer.js': path.join(here, '../../tests/webtorrent/browser-peer/peer.js'), '/churn.js': path.join(here, 'churn.js') })
  const { page } = browser
  await page.evaluate((a) => window.churn.start(a), args)
  while (!fs.existsSync(args.stopFile)) {
    await sleep(5000)
    console.log(`STATE ${JSON.stringify(await page.evaluate(() => window.churn.state()))}`)
  }
  await page.evaluate(() => window.churn.stop())
  for (let i = 0; i < 120; i++) {
    if ((await page.evaluate(() => window.churn.state())).active === 0) break
    await sleep(1000)
  }
  console.log(`DONE ${JSON.stringify(await page.evaluate(() => window.churn.state()))}`)
} catch (e) {
  console.log(`ERROR ${String(e && e.message ? e.message : e)}`)
} finally {
  if (browser) await browser.close()
}
