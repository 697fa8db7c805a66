// A browser peer of the WebTorrent tracker protocol and the node's segment protocol: it meets
// the node through the tracker, reads the segments map, fetches segments one by one and reports
// each header's size and the SHA-1 of the content.
window.browserPeer = (() => {
  const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('')
  const binStr = (bytes) => String.fromCharCode(...bytes)
  const randomBinStr = () => binStr(crypto.getRandomValues(new Uint8Array(20)))

  // Messages as an awaitable queue.
  // `what` names the source in the timeout error, so a stalled run says which wait it was.
  function inbox (target, event, map, what) {
    const items = []
    const waiters = []
    target.addEventListener(event, (e) => {
      const v = map(e)
      if (waiters.length) waiters.shift()(v)
      else items.push(v)
    })
    return (timeoutMs = 20000) => items.length
      ? Promise.resolve(items.shift())
      : new Promise((resolve, reject) => {
        waiters.push(resolve)
        setTimeout(() => {
          // A waiter that gave up takes nothing: the next message goes to the next wait.
          const at = waiters.indexOf(resolve)
          if (at < 0) return
          waiters.splice(at, 1)
          reject(new Error(`no ${what} ${event} within ${timeoutMs} ms`))
        }, timeoutMs)
      })
  }

  async function gathered (pc) {
    if (pc.iceGatheringState === 'complete') return
    await new Promise((resolve) => pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') resolve()
    }))
  }

  // A channel's messages as an inbox from the moment the channel exists: a message dispatched
  // before anyone listened would be lost, and the node sends its segments map the moment the
  // channel opens, which on a busy machine can come before the answer's own promise settles.
  function channelInbox (dc) {
    dc.binaryType = 'arraybuffer'
    return inbox(dc, 'message', (e) => e.data, 'data channel')
  }

  async function serveChannel (dc, next, args, onMidway) {
    if (dc.readyState !== 'open') {
      await new Promise((resolve, reject) => {
        dc.addEventListener('open', resolve, { once: true })
        setTimeout(() => reject(new Error(`data channel not open within 30 s (${dc.readyState})`)), 30000)
      })
    }
    const text = (d) => typeof d === 'string' ? d : new TextDecoder().decode(d)
    const map = JSON.parse(text(await next()))
    // args.junk: {templates: [text or {base64}], count}: messages no request may look like,
    // sent before the real requests (fault tests).
    if (args.junk) {
      const t = args.junk.templates
      for (let k = 0; k < args.junk.count; k++) {
        const m = t[k % t.length]
        dc.send(typeof m === 'string' ? m : Uint8Array.from(atob(m.base64), (ch) => ch.charCodeAt(0)))
      }
    }
    let total = 0
    const segments = []
    for (const id of args.segmentIds) {
      const i = `${args.url}+${id}`
      dc.send(JSON.stringify({ c: 3, i }))
      const header = JSON.parse(text(await next()))
      const parts = []
      let got = 0
      let maxChunk = 0
      while (got < header.s) {
        const d = await next()
        const b = typeof d === 'string' ? new TextEncoder().encode(d) : new Uint8Array(d)
        parts.push(b)
        got += b.length
        total += b.length
        // args.midway: bytes after which the test is told (it may then kill this browser).
        if (args.midway && total >= args.midway && onMidway) { onMidway(); onMidway = null }
        maxChunk = Math.max(maxChunk, b.length)
      }
      const all = new Uint8Array(got)
      let off = 0
      for (const p of parts) { all.set(p, off); off += p.length }
      segments.push({ id, c: header.c, i: header.i, s: header.s, bytes: got, maxChunk, sha1: hex(await crypto.subtle.digest('SHA-1', all)) })
    }
    return { map, segments }
  }

  // args: trackerUrl, infoHash (hex), peerId (20 characters), url, segmentIds, offer (bool),
  // junk and midway (optional, see serveChannel)
  // A peer's first steps: host candidates on every interface (the microphone grant), the tracker
  // socket open, and a fresh peer connection. args: trackerUrl, infoHash (hex).
  async function meetTracker (args) {
    if (!window.__mic) window.__mic = await navigator.mediaDevices.getUserMedia({ audio: true })
    const infoHash = binStr(args.infoHash.match(/../g).map((h) => parseInt(h, 16)))
    const ws = new WebSocket(args.trackerUrl)
    const fromTracker = inbox(ws, 'message', (e) => JSON.parse(e.data), 'tracker')
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('tracker unreachable')) })
    return { infoHash, ws, fromTracker, pc: new RTCPeerConnection({ iceServers: [] }) }
  }

  async function opened (dc) {
    if (dc.readyState === 'open') return
    await new Promise((resolve, reject) => {
      dc.addEventListener('open', resolve, { once: true })
      setTimeout(() => reject(new Error(`data channel not open within 30 s (${dc.readyState})`)), 30000)
    })
  }

  const REANNOUNCE_MS = 10000

  // One peer of a crowd: offers through the tracker, and once its channel is open and the
  // segments map read, leaves the swarm, so that the next peer's offer reaches the node and not
  // this peer. args: trackerUrl, infoHash (hex), peerId (20 characters); patience: ms for any
  // one message. Returns { pc, dc, next, map }.
  async function joinAndLeave (args, patience) {
    const { infoHash, ws, fromTracker, pc } = await meetTracker(args)
    const dc = pc.createDataChannel('webrtc-datachannel')
    const next = channelInbox(dc)
    await pc.setLocalDescription(await pc.createOffer())
    await gathered(pc)
    const offerId = randomBinStr()
    const base = { action: 'announce', info_hash: infoHash, peer_id: args.peerId, uploaded: 0, downloaded: 0 }
    const announce = (event) => ws.send(JSON.stringify({ ...base, numwant: 1, ...event, offers: [{ offer_id: offerId, offer: { type: 'offer', sdp: pc.localDescription.sdp } }] }))
    announce({ event: 'started' })
    // The node takes only so many remote offers per second and drops the rest, so an offer
    // unanswered for a while goes out again, as a client's next announce would carry it.
    const giveUp = Date.now() + patience
    for (;;) {
      const left = giveUp - Date.now()
      let m
      try {
        m = await fromTracker(Math.max(1, Math.min(left, REANNOUNCE_MS)))
      } catch (e) {
        if (left <= REANNOUNCE_MS) throw new Error(`no answer from the tracker within ${patience} ms`)
        announce({})
        continue
      }
      if (m.answer && m.offer_id === offerId) { await pc.setRemoteDescription(m.answer); break }
    }
    await opened(dc)
    const d = await next(patience)
    const map = JSON.parse(typeof d === 'string' ? d : new TextDecoder().decode(d))
    ws.send(JSON.stringify({ ...base, numwant: 0, event: 'stopped' }))
    ws.close()
    return { pc, dc, next, map }
  }

  async function run (args, onAnnounced, onMidway) {
    const { infoHash, ws, fromTracker, pc } = await meetTracker(args)
    const base = { action: 'announce', info_hash: infoHash, peer_id: args.peerId }
    let channel, next
    if (args.offer) {
      const dc = pc.createDataChannel('webrtc-datachannel')
      next = channelInbox(dc)
      await pc.setLocalDescription(await pc.createOffer())
      await gathered(pc)
      const offerId = randomBinStr()
      const announce = (event) => ws.send(JSON.stringify({ ...base, numwant: 1, uploaded: 0, downloaded: 0, ...event, offers: [{ offer_id: offerId, offer: { type: 'offer', sdp: pc.localDescription.sdp } }] }))
      announce({ event: 'started' })
      onAnnounced()
      // An offer the tracker could give to no one (the node not yet back on a restarted
      // tracker) or that the node dropped is lost: like a client's next announce, it goes out
      // again while no answer comes.
      const giveUp = Date.now() + (args.patience || 60000)
      for (;;) {
        const left = giveUp - Date.now()
        let m
        try {
          m = await fromTracker(Math.max(1, Math.min(left, REANNOUNCE_MS)))
        } catch (e) {
          if (left <= REANNOUNCE_MS) throw new Error(`no answer from the tracker within ${args.patience || 60000} ms`)
          announce({})
          continue
        }
        if (m.answer && m.offer_id === offerId) { await pc.setRemoteDescription(m.answer); break }
      }
      channel = dc
    } else {
      const opened = new Promise((resolve) => {
        pc.ondatachannel = (e) => { next = channelInbox(e.channel); resolve(e.channel) }
      })
      ws.send(JSON.stringify({ ...base, numwant: 0, uploaded: 0, downloaded: 0, event: 'started', offers: [] }))
      for (;;) {
        const m = await fromTracker()
        if (m.interval !== undefined && !m.offer) { onAnnounced(); continue }
        if (!m.offer) continue
        await pc.setRemoteDescription(m.offer)
        await pc.setLocalDescription(await pc.createAnswer())
        await gathered(pc)
        ws.send(JSON.stringify({ ...base, to_peer_id: m.peer_id, offer_id: m.offer_id, answer: { type: 'answer', sdp: pc.localDescription.sdp } }))
        break
      }
      channel = await opened
    }
    const result = await serveChannel(channel, next, args, onMidway)
    // Kept open until close() so that the node's statistics can be looked at meanwhile.
    window.__open = { pc, ws }
    return result
  }
  function close () {
    if (window.__open) { window.__open.pc.close(); window.__open.ws.close() }
  }
  // Also the building blocks, for other pages (the benchmark's) loaded after this one.
  return { run, close, util: { hex, binStr, inbox, gathered, meetTracker, opened, joinAndLeave } }
})()
