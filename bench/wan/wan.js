// The WAN bench's page (after peer.js), on either side of the shaped link.
// Far side: the browser peers. Each meets the node through the tracker, either offering (the
// node answers) or answering the node's offer, then leaves the swarm so that the next peer's
// offer or answer concerns the node alone; later every peer fetches 1 MiB segments one after
// another (request, JSON header, 10,240-byte messages) and checks each one's SHA-1.
// Near side: the reference, a page next to the node that serves the far peers the same way over
// its own channels, its sends bounded by bufferedAmount as a page's would be. Its signalling is
// relayed by the bench (offer / answer / apply), not by the tracker.
window.wan = (() => {
  const { hex, opened, joinAndLeave, meetTracker, gathered, inbox } = window.browserPeer.util
  const text = (d) => typeof d === 'string' ? d : new TextDecoder().decode(d)
  const patience = 180000 // ms for any one message: a segment over a slow link takes long
  const CHUNK = 10240
  const HIGH = 1 << 20 // sends wait while more than this is buffered...
  const LOW = 256 << 10 // ...until the buffer drains to this
  const peers = { node: [], ref: [] }
  const refs = {} // k -> { pc, dc, next } of the reference's connections
  let pending = null

  const channelInbox = (dc) => {
    dc.binaryType = 'arraybuffer'
    return inbox(dc, 'message', (e) => e.data, 'data channel')
  }
  const mic = async () => {
    // Host candidates on every interface without a default route (see docs/browser-harness.md).
    if (!window.__mic) window.__mic = await navigator.mediaDevices.getUserMedia({ audio: true })
  }

  // ---- far side: meeting the node through the tracker ----

  // The peer offers; the node answers. args: trackerUrl, infoHash (hex), peerId.
  async function join (args) {
    const { pc, dc, next } = await joinAndLeave(args, patience)
    peers.node.push({ pc, dc, next })
    return {}
  }

  // The peer announces without an offer and waits for the node's; returns once the tracker has
  // the peer in the swarm, so that the node's next announce reaches it. `joined` waits for the
  // channel.
  async function announce (args) {
    const { infoHash, ws, fromTracker, pc } = await meetTracker(args)
    const base = { action: 'announce', info_hash: infoHash, peer_id: args.peerId, uploaded: 0, downloaded: 0 }
    const channel = new Promise((resolve) => {
      pc.ondatachannel = (e) => resolve({ dc: e.channel, next: channelInbox(e.channel) })
    })
    ws.send(JSON.stringify({ ...base, numwant: 0, event: 'started', offers: [] }))
    for (;;) {
      const m = await fromTracker(patience)
      if (m.interval !== undefined && !m.offer) break
    }
    pending = (async () => {
      for (;;) {
        const m = await fromTracker(patience)
        if (!m.offer) continue
        await pc.setRemoteDescription(m.offer)
        await pc.setLocalDescription(await pc.createAnswer())
        await gathered(pc)
        ws.send(JSON.stringify({ ...base, to_peer_id: m.peer_id, offer_id: m.offer_id, answer: { type: 'answer', sdp: pc.localDescription.sdp } }))
        break
      }
      const { dc, next } = await channel
      await opened(dc)
      await next(patience) // the segments map
      ws.send(JSON.stringify({ ...base, numwant: 0, event: 'stopped' }))
      ws.close()
      return { pc, dc, next }
    })()
    pending.catch(() => {})
    return {}
  }

  async function joined () {
    peers.node.push(await pending)
    pending = null
    return {}
  }

  // ---- both sides: the reference's connections, signalled by the bench ----

  function track (k, pc, dc) {
    const r = refs[k] || (refs[k] = { pc })
    r.pc = pc
    if (dc) { r.dc = dc; r.next = channelInbox(dc) }
    return r
  }

  async function offer ({ k }) {
    await mic()
    const pc = new RTCPeerConnection({ iceServers: [] })
    track(k, pc, pc.createDataChannel('webrtc-datachannel'))
    await pc.setLocalDescription(await pc.createOffer())
    await gathered(pc)
    return { sdp: pc.localDescription.sdp }
  }

  async function answer ({ k, sdp }) {
    await mic()
    const pc = new RTCPeerConnection({ iceServers: [] })
    const r = track(k, pc)
    r.channel = new Promise((resolve) => { pc.ondatachannel = (e) => { track(k, pc, e.channel); resolve() } })
    await pc.setRemoteDescription({ type: 'offer', sdp })
    await pc.setLocalDescription(await pc.createAnswer())
    await gathered(pc)
    return { sdp: pc.localDescription.sdp }
  }

  async function apply ({ k, sdp }) {
    await refs[k].pc.setRemoteDescription({ type: 'answer', sdp })
    return {}
  }

  // role 'client' (far): reads the map and keeps the channel for `fetch`; role 'server' (near):
  // sends a map and serves every request on the channel.
  async function connected ({ k, role }) {
    const r = refs[k]
    if (r.channel) await r.channel
    await opened(r.dc)
    if (role === 'client') {
      await r.next(patience)
      peers.ref.push(r)
    } else {
      r.dc.send(JSON.stringify({ map: 'reference' }))
      serve(r)
    }
    return {}
  }

  // The bytes the node's test store holds for segment `id` (tests/webtorrent/temp_store.h).
  const segmentCache = {}
  function segmentBytes (id, size) {
    const key = `${id}/${size}`
    if (!segmentCache[key]) {
      const b = new Uint8Array(size)
      for (let i = 0; i < size; i++) b[i] = (i * 131 + id * 7 + Math.floor(i / 251)) & 0xff
      segmentCache[key] = b
    }
    return segmentCache[key]
  }

  async function serve ({ dc, next }) {
    dc.bufferedAmountLowThreshold = LOW
    const drained = () => new Promise((resolve) => { dc.onbufferedamountlow = resolve })
    for (;;) {
      let m
      try { m = await next(24 * 3600 * 1000) } catch (e) { return }
      const req = JSON.parse(text(m))
      const [, id, size] = /\+(\d+)(?:\/(\d+))?$/.exec(req.i) || []
      const bytes = segmentBytes(Number(id), Number(size || 1 << 20))
      dc.send(JSON.stringify({ c: 4, i: req.i, s: bytes.length }))
      for (let off = 0; off < bytes.length; off += CHUNK) {
        if (dc.readyState !== 'open') return
        if (dc.bufferedAmount > HIGH) await drained()
        dc.send(bytes.subarray(off, Math.min(off + CHUNK, bytes.length)))
      }
    }
  }

  // ---- far side: the measurement ----

  // Every peer of `target` ('node' or 'ref') at once fetches segments one after another, the
  // list round from its own starting point, and starts no new one after `seconds`; per peer:
  // bytes, segments and segments intact. With `once`, each peer fetches the list once, in
  // order, and also returns what it got of each segment ({id, bytes, sha1, maxChunk}).
  async function fetch ({ target, url, segments, seconds, once }) {
    const t0 = performance.now()
    const more = (j) => once ? j < segments.length : j === 0 || performance.now() - t0 < seconds * 1000
    const one = async (peer, k) => {
      const { dc, next } = peer
      let bytes = 0
      let count = 0
      let intact = 0
      const got = []
      const result = () => ({ bytes, segments: count, intact, ...(once ? { got } : {}) })
      const ended = new Promise((resolve, reject) => {
        if (dc.readyState !== 'open') reject(new Error('channel closed'))
        dc.addEventListener('close', () => reject(new Error('channel closed')))
      })
      ended.catch(() => {})
      for (let j = 0; more(j); j++) {
        const s = segments[once ? j : (j + k) % segments.length]
        const i = target === 'node' ? `${url}+${s.id}` : `${url}+${s.id}/${s.size}`
        if (dc.readyState !== 'open') {
          if (once) throw new Error('channel closed')
          return { ...result(), segments: count + 1, stalled: true, why: 'channel closed', atMs: performance.now() - t0 }
        }
        dc.send(JSON.stringify({ c: 3, i }))
        const header = JSON.parse(text(await next(patience)))
        const all = new Uint8Array(header.s)
        let n = 0
        let maxChunk = 0
        while (n < header.s) {
          let d
          try {
            d = await Promise.race([next(patience), ended])
          } catch (e) {
            // A stalled or closed connection: its segment counts as fetched and not intact, and
            // it is closed so that nothing more of it crosses the link during the next
            // measurement.
            if (once) throw e
            peer.pc.close()
            return { ...result(), segments: count + 1, stalled: true, why: e.message, atMs: performance.now() - t0 }
          }
          const b = new Uint8Array(d)
          if (n + b.length > all.length) throw new Error(`segment ${s.id}: more bytes than its header said`)
          all.set(b, n)
          n += b.length
          maxChunk = Math.max(maxChunk, b.length)
        }
        const sha1 = hex(await crypto.subtle.digest('SHA-1', all))
        bytes += n
        count++
        if (n === s.size && sha1 === s.sha1) intact++
        if (once) got.push({ id: s.id, bytes: n, sha1, maxChunk })
      }
      return result()
    }
    const results = await Promise.all(peers[target].map(one))
    return { ms: performance.now() - t0, peers: results }
  }

  function close () {
    for (const p of [...peers.node, ...peers.ref]) p.pc.close()
    for (const r of Object.values(refs)) r.pc.close()
    return {}
  }

  const commands = { join, announce, joined, offer, answer, apply, connected, fetch, close }
  async function run (cmd, args) {
    try {
      if (!commands[cmd]) throw new Error(`no command ${cmd}`)
      return { result: await commands[cmd](args || {}) }
    } catch (e) {
      return { error: String(e && e.message ? e.message : e) }
    }
  }
  return { run }
})()
