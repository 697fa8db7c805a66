// Drives churn.js in headless Chromium: node churn.mjs '<json args>'.
// args: trackerUrl, torrents [{infoHash, segments: ["<url>+<id>", ...]}], slots, staggerMs,
// pauseMs [lo, hi], pauseFile, stopFile.
// Prints "STATE <json>" every second. While the file pauseFile exists the peers finish their
// round and wait ("PAUSED" once none holds a connection); when it is gone they go on. Once the
// file stopFile exists every peer finishes its round and leaves, then "DONE <json>". Any
// failure of the page: "ERROR <text>".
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
  let saidPaused = false
  while (!fs.existsSync(args.stopFile)) {
    await sleep(1000)
    const state = await page.evaluate(() => window.churn.state())
    console.log(`STATE ${JSON.stringify(state)}`)
    if (fs.existsSync(args.pauseFile)) {
      if (!state.paused) await page.evaluate(() => window.churn.pause())
      if (state.paused && state.active === 0 && !saidPaused) {
        console.log('PAUSED')
        saidPaused = true
      }
    } else if (state.paused) {
      await page.evaluate(() => window.churn.unpause())
      saidPaused = false
    }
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
