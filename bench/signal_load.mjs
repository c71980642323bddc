// Load for a WebTorrent signalling tracker (the gateway's /tracker, or the npm
// bittorrent-tracker server as the reference), speaking the WebTorrent wire format.
//   node signal_load.mjs idle URL PEERS SWARMS
//       PEERS sockets, each announcing once into swarm i % SWARMS; prints "ready" when every
//       announce was answered, then holds the sockets until stdin closes
//   node signal_load.mjs relay URL PAIRS SECONDS
//       PAIRS swarms of two sockets; one of each pair announces with an offer again whenever
//       its last announce is answered (a few in flight); prints offers delivered per second
import { createRequire } from 'node:module'
const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url))
const WebSocket = require('ws')

const [mode, url, a1, a2] = process.argv.slice(2)
const id = (prefix, n) => (prefix + String(n)).padEnd(20, '\u00ff').slice(0, 20)

function open (onMessage) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false })
    ws.on('open', () => resolve(ws))
    ws.on('error', reject)
    ws.on('message', (data) => onMessage(JSON.parse(data.toString())))
  })
}

async function inBatches (n, batch, make) {
  const out = []
  for (let i = 0; i < n; i += batch) {
    const part = []
    for (let j = i; j < Math.min(n, i + batch); j++) part.push(make(j))
    out.push(...await Promise.all(part))
  }
  return out
}

if (mode === 'idle') {
  const peers = Number(a1), swarms = Number(a2)
  let answered = 0
  let done
  const all = new Promise(resolve => { done = resolve })
  await inBatches(peers, 250, async (i) => {
    const ws = await open((m) => { if (m.action === 'announce' && m.complete != null && ++answered === peers) done() })
    ws.send(JSON.stringify({ action: 'announce', info_hash: id('swarm', i % swarms), peer_id: id('peer', i), numwant: 5, offers: [], uploaded: 0, downloaded: 0, left: 0, event: 'started' }))
    return ws
  })
  await all
  console.log('ready')
  process.stdin.resume()
  process.stdin.on('end', () => process.exit(0))
} else {
  const pairs = Number(a1), seconds = Number(a2)
  const window = 4
  let delivered = 0
  let counting = false
  const offer = { type: 'offer', sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n' }
  const senders = await inBatches(pairs, 250, async (i) => {
    const hash = id('pair', i)
    await new Promise(async (resolve) => {
      const b = await open((m) => {
        if (m.action === 'announce' && m.offer) { if (counting) delivered++ } else if (m.complete != null) resolve()
      })
      b.send(JSON.stringify({ action: 'announce', info_hash: hash, peer_id: id('b', i), numwant: 0, offers: [], event: 'started' }))
    })
    let n = 0
    const send = () => a.send(JSON.stringify({ action: 'announce', info_hash: hash, peer_id: id('a', i), numwant: 1,
      offers: [{ offer_id: id('o', n++), offer }] }))
    const a = await open((m) => { if (m.action === 'announce' && m.complete != null) send() })
    return { send }
  })
  for (const s of senders) for (let k = 0; k < window; k++) s.send()
  await new Promise(resolve => setTimeout(resolve, 1000))
  counting = true
  await new Promise(resolve => setTimeout(resolve, seconds * 1000))
  counting = false
  console.log(Math.round(delivered / seconds))
  process.exit(0)
}
