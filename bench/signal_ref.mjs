// The reference signalling tracker: the npm bittorrent-tracker server, WebSocket only.
//   node signal_ref.mjs PORT
import { createRequire } from 'node:module'
const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url))
const { Server } = await import(require.resolve('bittorrent-tracker/server'))

const server = new Server({ udp: false, http: false, ws: true, stats: false })
server.on('error', (e) => console.error(String(e)))
server.on('warning', () => {})
server.listen(Number(process.argv[2]), '127.0.0.1', () => console.log('listening'))
