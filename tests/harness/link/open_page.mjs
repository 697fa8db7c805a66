// A headless browser with one page that loads the given scripts, for either side of a shaped
// link (run the script on the side the browser should be on: "$EDGESEED_LINK_FAR_RUN" node ...).
//   engine 'chromium': playwright, the page answered by page.route on http://localhost/, with the
//     flags a page with no address needs to reach a tracker at a private address;
//   engine 'firefox': firefox-esr through puppeteer over WebDriver BiDi, the page from an HTTP
//     server on this side's 127.0.0.1 (Firefox needs a default route to gather: shaped-link
//     --far-default-route).
// Both pages are secure origins (getUserMedia, crypto.subtle); nothing leaves the namespaces.
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
  '--disable-features=WebRtcHideLocalIpsWithMdns,LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights',
  '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream']

// Names resolve to nothing, so that nothing leaves the namespaces; the rules map address
// literals too, so the node side's address (the tracker's) is left out of them.
function resolverRules () {
  const keep = ['127.0.0.1']
  const node = process.env.EDGESEED_LINK_NODE_ADDR
  if (node) keep.push(node, ...(node.includes(':') ? [`[${node}]`] : []))
  return `--host-resolver-rules=MAP * ~NOTFOUND, ${keep.map((h) => `EXCLUDE ${h}`).join(', ')}`
}

// scripts: { '/name.js': '/path/on/disk.js', ... }, loaded in this order.
// Returns { page, userAgent, close }; page.evaluate(fn, arg) works the same with both engines.
export async function openPage (scripts, { engine = 'chromium', onConsole = (t) => console.error(`page: ${t}`) } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `edgeseed-link-${engine}-`))
  const tags = Object.keys(scripts).map((name) => `<script src="${name}"></script>`).join('')
  const body = (pathname) => scripts[pathname]
    ? { type: 'text/javascript', data: fs.readFileSync(scripts[pathname]) }
    : { type: 'text/html', data: `<!doctype html><meta charset="utf-8">${tags}` }
  const cleanups = [() => fs.rmSync(profile, { recursive: true, force: true })]
  const close = async () => {
    for (const fn of cleanups.reverse()) await Promise.resolve().then(fn).catch(() => {})
  }
  try {
    let page
    if (engine === 'firefox') {
      const { default: puppeteer } = await import('puppeteer-core')
      const server = http.createServer((req, res) => {
        const b = body(new URL(req.url, 'http://127.0.0.1').pathname)
        res.writeHead(200, { 'content-type': b.type })
        res.end(b.data)
      })
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
      cleanups.push(() => server.close())
      const browser = await puppeteer.launch({
        browser: 'firefox',
        executablePath: process.env.EDGESEED_FIREFOX || '/usr/bin/firefox-esr',
        headless: true,
        userDataDir: profile,
        extraPrefsFirefox: {
          'media.peerconnection.ice.obfuscate_host_addresses': false,
          'media.navigator.streams.fake': true,
          'media.navigator.permission.disabled': true
        }
      })
      cleanups.push(() => browser.close())
      page = await browser.newPage()
      page.on('console', (m) => onConsole(m.text()))
      page.on('pageerror', (e) => onConsole(`error: ${e.message}`))
      await page.goto(`http://127.0.0.1:${server.address().port}/`)
      return { page, userAgent: await browser.userAgent(), close }
    }
    const { chromium } = await import('playwright-core')
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.EDGESEED_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: [...CHROMIUM_ARGS, resolverRules()]
    })
    cleanups.push(() => context.close())
    page = context.pages()[0] || await context.newPage()
    page.on('console', (m) => onConsole(m.text()))
    page.on('pageerror', (e) => onConsole(`error: ${e.message}`))
    await page.route('http://localhost/**', (route) => {
      const b = body(new URL(route.request().url()).pathname)
      return route.fulfill({ status: 200, contentType: b.type, body: b.data })
    })
    await page.goto('http://localhost/')
    return { page, userAgent: await page.evaluate(() => navigator.userAgent), close }
  } catch (e) {
    await close()
    throw e
  }
}
