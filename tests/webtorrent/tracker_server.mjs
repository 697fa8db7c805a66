// Runs the npm bittorrent-tracker as a WebSocket tracker on 127.0.0.1 and prints its port.
// Usage: node tracker_server.mjs [port]
import Server from 'bittorrent-tracker/server'

const server = new Server({ udp: false, http: false, ws: true, stats: false })
server.on('error', (err) => { console.error('tracker error', err.message); process.exit(1) })
server.on('warning', (err) => console.error('tracker warning', err.message))
server.on('listening', () => { console.log(`PORT ${server.ws.address().port}`) })
server.listen(Number(process.argv[2] || 0), '127.0.0.1')
