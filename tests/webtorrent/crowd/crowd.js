// Many browser peers in one page, each holding a channel to the node. A peer offers through the
// tracker, leaves the swarm once its channel is open (so that the next peer's offer reaches the
// node and not a peer of this page), then asks for one segment now and then so that the node
// never sees the channel idle.
window.crowd = (() => {
  const text = (d) => typeof d === 'string' ? d : new TextDecoder().decode(d)
  const patience = 60000 // ms for any one message: a loaded machine answers a crowd slowly
  const peers = []

  async function fetchOne (p) {
    p.dc.send(JSON.stringify({ c: 3, i: p.segment }))
    const header = JSON.parse(text(await p.next(patience)))
    let got = 0
    while (got < header.s) got += new Uint8Array(await p.next(patience)).length
    return got
  }

  // Keeps the channel busy well inside the node's idle limit until the page closes.
  async function keepBusy (p, everyMs) {
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, everyMs))
      if (p.dc.readyState !== 'open') return
      try { p.fetched += await fetchOne(p) } catch (e) { p.error = String(e.message || e); return }
    }
  }

  // args: trackerUrl, infoHash (hex), peerId (20 characters), segment ("<url>+<id>"), everyMs
  async function join (args) {
    const { pc, dc, next } = await window.browserPeer.util.joinAndLeave(args, patience)
    const p = { pc, dc, next, segment: args.segment, fetched: 0, error: null }
    p.fetched += await fetchOne(p)
    peers.push(p)
    keepBusy(p, args.everyMs)
  }

  function state () {
    return {
      open: peers.filter((p) => p.dc.readyState === 'open').length,
      joined: peers.length,
      fetched: peers.reduce((n, p) => n + p.fetched, 0),
      errors: peers.filter((p) => p.error).map((p) => p.error).slice(0, 3)
    }
  }

  function close () { for (const p of peers) p.pc.close() }

  return { join, state, close }
})()
