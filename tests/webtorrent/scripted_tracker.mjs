// A stand-in tracker that answers the first message of each connection with a fixed list of
// texts, to see how a client sorts what a tracker may send. Prints its port.
// Usage: node scripted_tracker.mjs '<json array of texts>'
import { WebSocketServer } from 'ws'

const texts = JSON.parse(process.argv[2])
const server = new WebSocketServer({ host: '127.0.0.1', port: 0 })
server.on('listening', () => console.log(`PORT ${server.address().port}`))
server.on('connection', (socket) => {
  socket.once('message', () => { for (const t of texts) socket.send(t) })
})
