// A WebSocket server on loopback that misbehaves on purpose, for the client's tests. Prints
// "PORT <n>". Usage: node ws_peer.mjs <mode>
//   slow   reads about 1 MB/s, in bursts, then answers each text with its length
//   stop   never reads again after the handshake
//   big    sends one text of 2 MiB + 1 byte at once, then one of 3 MiB in three frames, then
//          "after"
import { WebSocketServer } from 'ws'

const mode = process.argv[2]
const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 256 * 1024 * 1024 })
server.on('listening', () => console.log(`PORT ${server.address().port}`))
server.on('connection', (ws) => {
  const sock = ws._socket
  if (mode === 'stop') sock.pause()
  if (mode === 'slow') {
    // At most 100 KiB every 100 ms: never silent for long, but slow overall.
    let slice = 0
    sock.on('data', (d) => {
      slice += d.length
      if (slice >= 100 * 1024) sock.pause()
    })
    setInterval(() => {
      slice = 0
      sock.resume()
    }, 100)
  }
  if (mode === 'big') {
    ws.send('x'.repeat(2 * 1024 * 1024 + 1))
    for (let i = 0; i < 3; i++) ws.send('y'.repeat(1024 * 1024), { fin: i === 2 })
    ws.send('after')
  }
  ws.on('message', (data) => ws.send(String(data.length)))
})
