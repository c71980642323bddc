// Drives a DHT node at 127.0.0.1:PORT with the npm bittorrent-dht client.
//   node peer.mjs acceptance PORT   pings it, finds it through find_node, announces a peer for
//                                   a fresh info hash and asks it for that hash's peers; prints
//                                   one JSON object with what was seen.
//   node peer.mjs serve             a bittorrent-dht node on a free loopback port; prints the
//                                   port, then answers until killed.
import { randomBytes } from 'node:crypto'
import DHT from 'bittorrent-dht'

const [, , cmd, portArg] = process.argv
const port = Number(portArg)
const gateway = { host: '127.0.0.1', port }
const fail = msg => { process.stdout.write(JSON.stringify({ error: String(msg) })); process.exit(1) }
setTimeout(() => fail('timed out'), 20000).unref()

const query = (dht, message) => new Promise((resolve, reject) =>
  dht._rpc.query(gateway, message, (err, reply) => err ? reject(err) : resolve(reply)))

function start (opts) {
  const dht = new DHT({ host: '127.0.0.1', ...opts })
  return new Promise(resolve => dht.listen(0, '127.0.0.1', () => resolve(dht)))
}
const ready = dht => new Promise(resolve => dht.ready ? resolve() : dht.once('ready', resolve))

if (cmd === 'serve') {
  const dht = new DHT({ bootstrap: false })
  dht.listen(0, '127.0.0.1', () => process.stdout.write(`${dht.address().port}\n`))
} else if (cmd === 'acceptance') {
  const out = {}
  const a = await start({ bootstrap: [`127.0.0.1:${port}`] })
  await ready(a)
  out.found = a.toJSON().nodes.some(n => n.host === gateway.host && n.port === port)

  const ping = await query(a, { q: 'ping', a: { id: a.nodeId } })
  out.pingId = Buffer.from(ping.r.id).toString('hex')

  const infoHash = randomBytes(20)
  await new Promise((resolve, reject) => a.announce(infoHash, 6881, err => err ? reject(err) : resolve()))

  // A second client asks for nodes near the first and is told where the first one is.
  const b = await start({ bootstrap: false })
  const found = await query(b, { q: 'find_node', a: { id: b.nodeId, target: a.nodeId } })
  out.findNodeBytes = found.r.nodes ? found.r.nodes.length : -1
  const aPort = a.address().port
  out.namesFirstClient = false
  for (let i = 0; found.r.nodes && i + 26 <= found.r.nodes.length; i += 26) {
    const n = found.r.nodes.subarray(i, i + 26)
    if (n.subarray(0, 20).equals(a.nodeId) && n.readUInt16BE(24) === aPort) out.namesFirstClient = true
  }
  const peers = await query(b, { q: 'get_peers', a: { id: b.nodeId, info_hash: infoHash } })
  out.values = (peers.r.values || []).map(v => `${v[0]}.${v[1]}.${v[2]}.${v[3]}:${v.readUInt16BE(4)}`)
  out.token = Boolean(peers.r.token)
  const other = await query(b, { q: 'get_peers', a: { id: b.nodeId, info_hash: randomBytes(20) } })
  out.otherValues = (other.r.values || []).length
  out.otherNodesBytes = other.r.nodes ? other.r.nodes.length : -1

  process.stdout.write(JSON.stringify(out))
  a.destroy()
  b.destroy()
  process.exit(0)
} else {
  fail(`unknown command ${cmd}`)
}
