// Browser peers that come and go, in one page: each of `slots` peers joins its torrent through the
// tracker (offer, the node's answer, a channel), fetches every segment of it, closes its
// connection, waits a few seconds and joins again under a new peer id, as the next page load of
// a household's browser would, until stopped.
window.churn = (() => {
  const text = (d) => typeof d === 'string' ? d : new TextDecoder().decode(d)
  const patience = 60000 // ms for any one step: a loaded machine answers slowly
  const stats = { joins: 0, segments: 0, bytes: 0, active: 0, errors: 0, lastErrors: [] }
  let stopping = false
  let paused = null // a promise the slots wait on before their next join, while paused
  let resume = null

  async function fetchOne (next, dc, segment) {
    dc.send(JSON.stringify({ c: 3, i: segment }))
    const header = JSON.parse(text(await next(patience)))
    let got = 0
    while (got < header.s) got += new Uint8Array(await next(patience)).length
    if (got !== header.s) throw new Error(`segment ${segment}: ${got} bytes of ${header.s}`)
    return got
  }

  async function slot (args, n) {
    await new Promise((resolve) => setTimeout(resolve, n * args.staggerMs))
    for (let round = 0; !stopping; round++) {
      if (paused) await paused
      if (stopping) break
      const t = args.torrents[n % args.torrents.length]
      // 20 characters, new for every join.
      const peerId = `churn${String(n).padStart(3, '0')}${String(round).padStart(12, '0')}`
      let pc
      stats.active++
      try {
        const j = await window.browserPeer.util.joinAndLeave({ trackerUrl: args.trackerUrl, infoHash: t.infoHash, peerId }, patience)
        pc = j.pc
        for (const s of t.segments) {
          stats.bytes += await fetchOne(j.next, j.dc, s)
          stats.segments++
        }
        stats.joins++
      } catch (e) {
        stats.errors++
        stats.lastErrors = [...stats.lastErrors, `slot ${n} round ${round}: ${String(e && e.message ? e.message : e)}`].slice(-3)
      } finally {
        if (pc) pc.close()
        stats.active--
      }
      const [lo, hi] = args.pauseMs
      await new Promise((resolve) => setTimeout(resolve, lo + Math.random() * (hi - lo)))
    }
  }

  function start (args) { for (let n = 0; n < args.slots; n++) slot(args, n) }
  // Every peer finishes the round it is in and waits; none holds a connection once `active` is 0.
  function pause () { if (!paused) paused = new Promise((resolve) => { resume = resolve }) }
  function unpause () { if (paused) { paused = null; resume() } }
  function stop () { stopping = true; unpause() }
  function state () { return { ...stats, paused: !!paused } }
  return { start, pause, unpause, stop, state }
})()
