// Runs the browser peer (peer.js) in headless Chromium: node run.mjs '<json args>'.
// Prints "ANNOUNCED" once the peer's announce is out, "MIDWAY" once args.midway bytes of
// segments arrived, then one line "RESULT <json>".
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { openPage } from './launch.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const args = JSON.parse(process.argv[2])
let browser
try {
  browser = await openPage({ '/peer.js': path.join(here, 'peer.js') })
  const { page } = browser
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
  if (browser) await browser.close()
}
