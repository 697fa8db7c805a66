// Headless Chromium with one page that loads the given scripts, for the browser peers of the
// tests and benchmarks. The page comes from http://localhost (a secure origin: getUserMedia,
// crypto.subtle), answered by the route below; nothing leaves the network namespace.
import { chromium } from 'playwright-core'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'

// scripts: { '/name.js': '/path/on/disk.js', ... }, loaded in this order.
export async function openPage (scripts) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'edgeseed-browser-peer-'))
  let context
  const close = async () => {
    if (context) await context.close().catch(() => {})
    fs.rmSync(profile, { recursive: true, force: true })
  }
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
    const tags = Object.keys(scripts).map((name) => `<script src="${name}"></script>`).join('')
    await page.route('http://localhost/**', (route) => {
      const file = scripts[new URL(route.request().url()).pathname]
      if (file) return route.fulfill({ status: 200, contentType: 'text/javascript', body: fs.readFileSync(file) })
      return route.fulfill({ status: 200, contentType: 'text/html', body: `<!doctype html>${tags}` })
    })
    await page.goto('http://localhost/')
    return { page, close }
  } catch (e) {
    await close()
    throw e
  }
}
