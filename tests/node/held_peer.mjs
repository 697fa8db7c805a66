// The browser peer of tests/webtorrent/browser-peer (run.mjs and peer.js, unchanged) with every
// data channel of its page watched: node held_peer.mjs '<json args>'.
// Besides run.mjs's lines ("ANNOUNCED", "RESULT <json>"; the connection is then held until
// standard input ends) it prints "CHANNEL_CLOSED <readyState>" whenever a channel closes, which
// is how a test sees the node drop a live connection.
import { chromium } from 'playwright-core'

const launch = chromium.launchPersistentContext.bind(chromium)
chromium.launchPersistentContext = async (...a) => {
  const context = await launch(...a)
  await context.exposeFunction('channelClosed', (state) => console.log(`CHANNEL_CLOSED ${state}`))
  // Runs in the page before peer.js on every navigation.
  await context.addInitScript(() => {
    const create = RTCPeerConnection.prototype.createDataChannel
    RTCPeerConnection.prototype.createDataChannel = function (...args) {
      const dc = create.apply(this, args)
      dc.addEventListener('close', () => window.channelClosed(dc.readyState))
      return dc
    }
  })
  return context
}

await import('../webtorrent/browser-peer/run.mjs')
