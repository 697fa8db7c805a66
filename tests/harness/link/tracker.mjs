// The npm bittorrent-tracker as a WebSocket tracker on every address of the node's side ([::],
// which takes IPv4 too), so that both ends of a shaped link reach it; prints "PORT <n>".
// Usage: node tracker.mjs [port]
import Server from 'bittorrent-tracker/server'

const server = new Server({ udp: false, http: false, ws: true, stats: false })
server.on('error', (err) => { console.error('tracker error', err.message); process.exit(1) })
server.on('warning', (err) => console.error('tracker warning', err.message))
server.on('listening', () => console.log(`PORT ${server.ws.address().port}`))
server.listen(Number(process.argv[2] || 0), '::')
