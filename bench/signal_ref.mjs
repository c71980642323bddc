// The reference signalling tracker: the npm bittorrent-tracker server, WebSocket only.
//   node signal_ref.mjs PORT
const { default: Server } = await import(new URL('../tests/e2e/node_modules/bittorrent-tracker/server.js', import.meta.url))

const server = new Server({ udp: false, http: false, ws: true, stats: false })
server.on('error', (e) => console.error(String(e)))
server.on('warning', () => {})
server.listen(Number(process.argv[2]), '127.0.0.1', () => console.log('listening'))
