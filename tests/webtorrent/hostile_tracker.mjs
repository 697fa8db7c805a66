// A tracker that turns against the node after its first announce, one way per run. Prints its
// port. Usage: node hostile_tracker.mjs <mode>
//   stop     never reads again (and so answers no ping)
//   big      sends one text frame of 16 MiB
//   bigs     sends five text messages of 1.5 MB
//   flood    relays 1,000 remote offers for the announced info hash at once
//   garbage  sends a binary frame, broken JSON and JSON of the wrong shape
//   interval names an interval of 30 s and of an hour by turns, every 10 ms, until the end
// Each mode but stop ends with the marker {"action":"announce","complete":7}, which the node logs
// as an unhandled response: reading went on up to it.
import { WebSocketServer } from 'ws'

const mode = process.argv[2]
const marker = '{"action":"announce","complete":7}'
const server = new WebSocketServer({ host: '127.0.0.1', port: 0, autoPong: mode !== 'stop' })
server.on('listening', () => console.log(`PORT ${server.address().port}`))
server.on('connection', (ws) => {
  ws.once('message', (data) => {
    const ih = JSON.parse(data).info_hash
    if (mode === 'stop') return ws._socket.pause()
    if (mode === 'interval') {
      let k = 0
      const timer = setInterval(() => ws.send(JSON.stringify({ action: 'announce', interval: k++ % 2 ? 3600 : 30 })), 10)
      ws.on('close', () => clearInterval(timer))
      return
    }
    if (mode === 'big') ws.send('x'.repeat(16 * 1024 * 1024))
    if (mode === 'bigs') for (let i = 0; i < 5; i++) ws.send('x'.repeat(1536 * 1000))
    if (mode === 'flood') {
      for (let i = 0; i < 1000; i++) {
        ws.send(JSON.stringify({
          action: 'announce', info_hash: ih, peer_id: `flood-peer-${String(i).padStart(9, '0')}`,
          offer_id: `flood-offer-${i}`, offer: { type: 'offer', sdp: `fake:flood-${i}` },
        }))
      }
    }
    if (mode === 'garbage') {
      ws.send(Buffer.from([0xff, 0x00, 0x13]), { binary: true })
      ws.send('{"offer":')
      ws.send('[1,2,3]')
      ws.send('{"action":"announce","offer":{"type":"nonsense","sdp":"x"}}')
    }
    ws.send(marker)
  })
})
