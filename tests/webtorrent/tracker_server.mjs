// Runs the npm bittorrent-tracker as a WebSocket tracker on 127.0.0.1 and prints its port.
// Usage: node tracker_server.mjs [port] [cert.pem key.pem]
// TRACKER_PEERS_CACHE_TTL_MS and TRACKER_INTERVAL_MS in the environment set the tracker's
// peersCacheTtl (how long it remembers a silent peer) and the interval it asks peers to keep.
// With a certificate and key the printed port is a TLS front that passes each connection's
// bytes to the tracker unchanged (wss:// for clients); the tracker itself stays plain.
import Server from 'bittorrent-tracker/server'
import fs from 'node:fs'
import net from 'node:net'
import tls from 'node:tls'

const port = Number(process.argv[2] || 0)
const [certFile, keyFile] = process.argv.slice(3)

const options = { udp: false, http: false, ws: true, stats: false }
if (process.env.TRACKER_PEERS_CACHE_TTL_MS) options.peersCacheTtl = Number(process.env.TRACKER_PEERS_CACHE_TTL_MS)
if (process.env.TRACKER_INTERVAL_MS) options.interval = Number(process.env.TRACKER_INTERVAL_MS)
const server = new Server(options)
server.on('error', (err) => { console.error('tracker error', err.message); process.exit(1) })
server.on('warning', (err) => console.error('tracker warning', err.message))

function frontWithTls (trackerPort) {
  const front = tls.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (client) => {
    const back = net.connect(trackerPort, '127.0.0.1')
    client.pipe(back).pipe(client)
    const end = () => { client.destroy(); back.destroy() }
    client.on('error', end)
    back.on('error', end)
    client.on('close', end)
    back.on('close', end)
  })
  // A client that refuses our certificate ends the handshake: not an error of the front.
  front.on('tlsClientError', (err) => console.error('tls front:', err.message))
  front.listen(port, '127.0.0.1', () => console.log(`PORT ${front.address().port}`))
}

server.on('listening', () => {
  const trackerPort = server.ws.address().port
  if (certFile) frontWithTls(trackerPort)
  else console.log(`PORT ${trackerPort}`)
})
server.listen(certFile ? 0 : port, '127.0.0.1')
