// One side of the WAN bench: a browser page (wan.js) driven by JSON lines on stdin/stdout, the
// browser harness's protocol (docs/browser-harness.md): {"id":1,"cmd":"join","args":{...}}.
// Usage: node side.mjs chromium|firefox   (run it on the side its browser belongs to)
import { createRequire } from 'node:module'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { openPage } from '../../tests/harness/link/open_page.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const require = createRequire(import.meta.url)
const { run } = require('../../tests/harness/browser/request_loop.cjs')
const engine = process.argv[2] || 'chromium'

run(`wan-${engine}`, async ({ log, atExit }) => {
  const { page, userAgent, close } = await openPage({
    '/peer.js': path.join(here, '../../tests/webtorrent/browser-peer/peer.js'),
    '/wan.js': path.join(here, 'wan.js')
  }, { engine, onConsole: (t) => log('page:', t) })
  atExit(close)
  return async (cmd, args) => {
    if (cmd === 'init') return { result: { userAgent } }
    return page.evaluate((a) => window.wan.run(a.cmd, a.args), { cmd, args })
  }
})
