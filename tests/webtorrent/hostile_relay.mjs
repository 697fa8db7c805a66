// An honest tracker's relay with a hostile browser behind it: every message passes both ways
// between the node and the real tracker (npm bittorrent-tracker), and once the node has announced
// `wait` offers the relay adds, as the tracker would relay them from a browser, what one mode
// names. Prints its port, "READY" when the node's offers are in, then "INJECTED [sizes]" once the mode's messages are out, and "NODE CLOSED"
// whenever the node's connection ends.
// Usage: node hostile_relay.mjs <upstream ws url> <mode> [wait]
//   oversized   one answer of 1.5 MB to one of the node's offers
//   deep        1,000,000 nested [
//   candidates  an answer with 15,000 candidates to one of the node's offers
//   answers     an answer to every offer of the node at once
//   interval    a tracker interval of 68 years, cut to 30 s for a moment after each of the
//               node's plain re-announces; prints "REANNOUNCE <info hash in hex>" for each one
//   bundle      a remote offer of 0.9 MB: 20,000 BUNDLE groups, 40,000 m-sections
//   bigsdp      an answer of 0.8 MB to one of the node's offers: 55,000 m-sections, 5,000
//               BUNDLE groups
//   loopback    five remote offers whose only candidates are on loopback, unspecified,
//               multicast and broadcast addresses or port 0; the port the others name comes
//               from the environment (LISTEN_PORT)
import { WebSocket, WebSocketServer } from 'ws'

const [upstream, mode, waitArg] = process.argv.slice(2)
const wait = Number(waitArg || 1)
const hostileId = 'HOSTILEBROWSERPEER01'
const LONG_INTERVAL = 0x7FFFFFFF

// An answer to an own offer that a browser could have written: the node's own description
// turned round, with `extra` lines at the end of its media section.
function answerTo (offerSdp, extra) {
  const sdp = offerSdp.replace('a=setup:actpass', 'a=setup:active')
    .split('\r\n').filter((l) => !l.startsWith('a=candidate:') && l !== '').join('\r\n')
  return sdp + '\r\n' + extra
}

// A remote offer in a browser's form, with `extra` lines in its media section.
function browserOffer (extra, head = '') {
  return 'v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n' + head +
    'a=group:BUNDLE 0\r\na=msid-semantic: WMS\r\n' +
    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n' +
    'a=ice-ufrag:hOsT\r\na=ice-pwd:hostilehostilehostile12\r\na=ice-options:trickle\r\n' +
    'a=fingerprint:sha-256 ' + Array(32).fill('AB').join(':') + '\r\n' +
    'a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n' + extra
}

function hostCandidates (n, addr) {
  const lines = []
  for (let i = 0; i < n; i++) lines.push(`a=candidate:${i} 1 udp 1 ${addr(i)} ${10000 + i} typ host`)
  return lines.join('\r\n') + '\r\n'
}

function inject (toNode, seen) {
  const sizes = []
  const send = (text) => { sizes.push(Buffer.byteLength(text)); toNode(text) }
  const first = seen.offers[0]
  const answer = (o, sdp) => JSON.stringify({
    action: 'announce', info_hash: seen.infoHash, peer_id: hostileId, to_peer_id: seen.peerId,
    offer_id: o.offer_id, answer: { type: 'answer', sdp },
  })
  const offer = (sdp, n = 0) => JSON.stringify({
    action: 'announce', info_hash: seen.infoHash, peer_id: `HOSTILEOFFERPEER${String(n).padStart(4, '0')}`,
    offer_id: `hostile-offer-${n}`, offer: { type: 'offer', sdp },
  })
  if (mode === 'oversized') send(answer(first, answerTo(first.offer.sdp, 'a=x-pad:' + 'x'.repeat(1500 * 1000) + '\r\n')))
  if (mode === 'deep') send('['.repeat(1000 * 1000))
  if (mode === 'candidates') {
    send(answer(first, answerTo(first.offer.sdp, hostCandidates(15000, (i) => `10.77.${1 + (i >> 8) % 200}.${1 + (i & 0xff) % 250}`))))
  }
  if (mode === 'answers') {
    for (const o of seen.offers) send(answer(o, answerTo(o.offer.sdp, hostCandidates(1, () => '10.77.250.250'))))
  }
  if (mode === 'interval') {
    // From now on the tracker's interval is as long as it can be, except for a moment right
    // after each of the node's plain re-announces: every torrent whose re-announce has just been
    // planned an age away then moves inside 30 s (and a queue that adds an entry to move one
    // keeps the old one for that age).
    seen.fickle = (ih) => {
      send(JSON.stringify({ action: 'announce', info_hash: ih, interval: 30 }))
      send(JSON.stringify({ action: 'announce', info_hash: ih, interval: LONG_INTERVAL }))
    }
    seen.fickle(seen.infoHash)
  }
  if (mode === 'bundle') {
    // 20,000 groups naming the data section, and short m-sections after it; three of them, as
    // many as there are lanes to gather answers and one more, so a parse that looks through
    // every section for every group would hold every lane while a browser waits.
    const groups = []
    for (let i = 0; i < 20000; i++) groups.push('a=group:BUNDLE 0')
    const sections = []
    for (let i = 0; i < 40000; i++) sections.push('m=a 9 R 0')
    const sdp = browserOffer(sections.join('\r\n') + '\r\n', groups.join('\r\n') + '\r\n')
    for (let n = 0; n < 3; n++) send(offer(sdp, n))
  }
  if (mode === 'bigsdp') {
    // Many short m-sections after the data section, and groups naming it: what parsing holds
    // grows with the sections, and a parser that looks through every section for every group
    // spends their product.
    const lines = []
    for (let i = 0; i < 55000; i++) lines.push('m=a 9 R 0')
    for (let i = 0; i < 5000; i++) lines.push('a=group:BUNDLE 0')
    send(answer(first, answerTo(first.offer.sdp, lines.join('\r\n') + '\r\n')))
  }
  if (mode === 'loopback') {
    const port = Number(process.env.LISTEN_PORT)
    // Nothing else to check: every candidate names this host itself, a group, a broadcast or
    // no port at all.
    const addrs = [['127.0.0.1', port], ['0.0.0.0', port], ['224.0.0.251', port],
      ['239.255.255.250', port], ['255.255.255.255', port], ['::1', port], ['::', port],
      ['ff02::fb', port], ['::ffff:127.0.0.1', port], ['127.0.0.1', 0]]
    const lines = addrs.map(([a, p], i) => `a=candidate:${i} 1 udp 2122260223 ${a} ${p} typ host generation 0`)
    for (let n = 0; n < 5; n++) send(offer(browserOffer(lines.join('\r\n') + '\r\n'), n))
  }
  console.log(`INJECTED ${JSON.stringify(sizes.slice(0, 8))}`)
}

const server = new WebSocketServer({ host: '127.0.0.1', port: 0 })
server.on('listening', () => console.log(`PORT ${server.address().port}`))
server.on('connection', (node) => {
  const up = new WebSocket(upstream)
  const pending = []
  const seen = { offers: [], infoHash: null, peerId: null, fickle: null }
  let injected = false
  const toNode = (text) => { if (node.readyState === WebSocket.OPEN) node.send(text) }
  up.on('open', () => { for (const m of pending.splice(0)) up.send(m) })
  up.on('message', (data) => {
    let text = data.toString()
    if (seen.fickle) text = text.replace(/"interval":\d+/, `"interval":${LONG_INTERVAL}`)
    toNode(text)
  })
  up.on('close', () => node.close())
  up.on('error', () => node.close())
  node.on('message', (data) => {
    const text = data.toString()
    if (up.readyState === WebSocket.OPEN) up.send(text); else pending.push(text)
    let m
    try { m = JSON.parse(text) } catch { return }
    const plain = m.action === 'announce' && !m.event && !m.answer && !(m.offers || []).length
    if (plain && seen.fickle) {
      console.log(`REANNOUNCE ${Buffer.from(m.info_hash, 'latin1').toString('hex')}`)
      seen.fickle(m.info_hash)
    }
    if (!Array.isArray(m.offers) || m.offers.length === 0) return
    seen.infoHash = seen.infoHash || m.info_hash
    seen.peerId = m.peer_id
    seen.offers.push(...m.offers)
    if (!injected && seen.offers.length >= wait) {
      injected = true
      console.log('READY')
      // After the tracker has taken the announce, as a browser's reply would come; or, with
      // RELAY_ON_SIGNAL set, when the test says so (SIGUSR1).
      if (process.env.RELAY_ON_SIGNAL) process.once('SIGUSR1', () => inject(toNode, seen))
      else setTimeout(() => inject(toNode, seen), 200)
    }
  })
  node.on('close', () => { console.log('NODE CLOSED'); up.close() })
  node.on('error', () => up.close())
})
