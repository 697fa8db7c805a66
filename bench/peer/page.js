// Browser side of the peer benchmark: many peers in one page. Each peer meets the node through
// the tracker (offering), leaves the swarm once its channel is open so that the next peer's offer
// reaches the node, and later fetches every segment; the page checks each segment's SHA-1.
// The reference moves the same bytes between two peers of this page, without node or tracker.
window.bench = (() => {
  const { hex, opened, joinAndLeave } = window.browserPeer.util
  const text = (d) => typeof d === 'string' ? d : new TextDecoder().decode(d)
  const peers = []
  const patience = 60000  // ms for any one message: ten fetches share a slow machine

  // args: trackerUrl, infoHash (hex), peerId (20 characters)
  async function join (args) {
    const { pc, dc, next, map } = await joinAndLeave(args, patience)
    peers.push({ pc, dc, next })
    return map
  }

  // Every segment of `url` on every joined peer at once; per peer: bytes and segments intact.
  async function fetchAll (url, segments) {
    const one = async ({ dc, next }) => {
      let bytes = 0
      let intact = 0
      for (const s of segments) {
        dc.send(JSON.stringify({ c: 3, i: `${url}+${s.id}` }))
        const header = JSON.parse(text(await next(patience)))
        const all = new Uint8Array(header.s)
        let got = 0
        while (got < header.s) {
          const b = new Uint8Array(await next(patience))
          all.set(b, got)
          got += b.length
        }
        bytes += got
        if (got === s.size && hex(await crypto.subtle.digest('SHA-1', all)) === s.sha1) intact++
      }
      return { bytes, intact }
    }
    const t0 = performance.now()
    const results = await Promise.all(peers.map(one))
    return { ms: performance.now() - t0, peers: results }
  }

  // The same volume between pairs of this page's own peers: `pairs` transfers of `size` bytes at
  // once in 10,240-byte messages (the node's chunk), each hashed on arrival.
  async function reference (pairs, size) {
    const pair = async () => {
      const a = new RTCPeerConnection({ iceServers: [] })
      const b = new RTCPeerConnection({ iceServers: [] })
      a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate)
      b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate)
      const tx = a.createDataChannel('ref')
      const rxReady = new Promise((resolve) => { b.ondatachannel = (e) => resolve(e.channel) })
      await a.setLocalDescription(await a.createOffer())
      await b.setRemoteDescription(a.localDescription)
      await b.setLocalDescription(await b.createAnswer())
      await a.setRemoteDescription(b.localDescription)
      const rx = await rxReady
      rx.binaryType = 'arraybuffer'
      await opened(tx)
      return { a, b, tx, rx }
    }
    const links = []
    for (let k = 0; k < pairs; k++) links.push(await pair())
    const chunk = new Uint8Array(10240).map((_, i) => i % 251)
    const run = async ({ tx, rx }) => {
      const all = new Uint8Array(size)
      let got = 0
      const done = new Promise((resolve) => {
        rx.onmessage = (e) => {
          const b = new Uint8Array(e.data)
          all.set(b, got)
          got += b.length
          if (got >= size) resolve()
        }
      })
      tx.bufferedAmountLowThreshold = 1 << 20
      for (let sent = 0; sent < size; sent += chunk.length) {
        if (tx.bufferedAmount > 4 << 20) await new Promise((resolve) => { tx.onbufferedamountlow = resolve })
        tx.send(chunk.subarray(0, Math.min(chunk.length, size - sent)))
      }
      await done
      await crypto.subtle.digest('SHA-1', all)
      return got
    }
    const t0 = performance.now()
    const got = await Promise.all(links.map(run))
    const ms = performance.now() - t0
    for (const l of links) { l.a.close(); l.b.close() }
    return { ms, bytes: got.reduce((x, y) => x + y, 0) }
  }

  return { join, fetchAll, reference }
})()
