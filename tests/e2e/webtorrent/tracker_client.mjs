// The npm bittorrent-tracker client against the gateway's /tracker, then hostile input from a
// bare WebSocket. Prints one JSON line with what it saw; exits non-zero on a failed check.
//   node tracker_client.mjs ws://127.0.0.1:PORT/tracker
import Client from 'bittorrent-tracker'
import WebSocket from 'ws'

const url = process.argv[2]
const hashA = 'aa'.repeat(20)
const hashB = 'bb'.repeat(20)
const failures = []
const check = (ok, what) => { if (!ok) failures.push(what) }
const withTimeout = (p, ms, what) =>
  Promise.race([p, new Promise((_, reject) => setTimeout(() => reject(new Error(`timeout: ${what}`)), ms))])

// No WebRTC in node: announcing with numwant 0 makes no offers, so none is needed.
const client = (id) => new Client({
  infoHash: hashA, peerId: Buffer.from(id.padEnd(20, 'x')), announce: [url], port: 6881, wrtc: {}
})

const update = (c) => new Promise((resolve, reject) => {
  c.once('update', resolve)
  c.once('error', reject)
})

const result = {}
const a = client('-AA0001-')
const b = client('-BB0001-')
try {
  a.start({ numwant: 0 })
  result.first = await withTimeout(update(a), 5000, 'first announce')
  b.start({ numwant: 0 })
  result.second = await withTimeout(update(b), 5000, 'second announce')
  check(result.first.complete === 1, 'first announce counts one peer')
  check(result.second.complete === 2, 'second announce counts two peers')

  result.scrape = await withTimeout(new Promise((resolve, reject) => {
    Client.scrape({ announce: url, infoHash: [hashA, hashB], wrtc: {} }, (err, res) => err ? reject(err) : resolve(res))
  }), 5000, 'scrape')
  check(result.scrape[hashA]?.complete === 2, 'scrape counts the swarm')
  check(result.scrape[hashB]?.complete === 0, 'scrape answers for a hash without a swarm')

  // A stopped announce leaves the swarm.
  b.stop()
  await new Promise(resolve => setTimeout(resolve, 300))
  a.update({ numwant: 0 })
  result.afterStop = await withTimeout(update(a), 5000, 'announce after stop')
  check(result.afterStop.complete === 1, 'a stopped peer has left')
} catch (err) {
  failures.push(String(err))
} finally {
  a.destroy()
  b.destroy()
}

// Opens a socket and sends each message; resolves with what came back and whether the
// tracker closed the socket within the wait.
function exchange (messages, waitMs = 700) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url)
    const got = []
    let closed = false
    ws.on('open', () => { for (const m of messages) ws.send(m) })
    ws.on('message', (data) => got.push(JSON.parse(data.toString())))
    ws.on('close', () => { closed = true })
    ws.on('error', () => {})
    setTimeout(() => { ws.terminate(); resolve({ got, closed }) }, waitMs)
  })
}

const latin1 = (s) => s.padEnd(20, '\u00ff')
const scrapeA = JSON.stringify({ action: 'scrape', info_hash: latin1('\u0000a') })
const bad = {}
bad.nonJson = await exchange(['this is not json', scrapeA])
check(bad.nonJson.closed && bad.nonJson.got.length === 0, 'non-JSON closes without an answer')
bad.unknown = await exchange([JSON.stringify({ action: 'subscribe', info_hash: 'x' }), scrapeA])
check(!bad.unknown.closed && bad.unknown.got.length === 1 && bad.unknown.got[0].action === 'scrape',
  'an unknown action is ignored and the socket stays open')
bad.oversized = await exchange([JSON.stringify({ action: 'scrape', info_hash: 'x', pad: 'p'.repeat(300000) }), scrapeA])
check(bad.oversized.closed && bad.oversized.got.length === 0, 'an oversized message closes the socket')
const offers = []
for (let i = 0; i < 10000; i++) offers.push({ offer_id: latin1(String(i)), offer: { type: 'offer', sdp: 'v=0' } })
bad.manyOffers = await exchange([JSON.stringify({ action: 'announce', info_hash: latin1('m'), peer_id: latin1('p'), numwant: 5, offers })])
check(bad.manyOffers.closed, '10,000 offers in one message are refused')
bad.absentPeer = await exchange([
  JSON.stringify({ action: 'announce', info_hash: latin1('z'), peer_id: latin1('q'), numwant: 0 }),
  JSON.stringify({ action: 'offer', info_hash: latin1('z'), to_peer_id: latin1('nobody'), from_peer_id: latin1('q'), offer: {} }),
  JSON.stringify({ action: 'announce', info_hash: latin1('z'), peer_id: latin1('q'), to_peer_id: latin1('nobody'), offer_id: latin1('o'), answer: {} }),
  scrapeA
])
check(!bad.absentPeer.closed && bad.absentPeer.got.map(m => m.action).join() === 'announce,scrape',
  'offers and answers to an absent peer go nowhere')
check(bad.absentPeer.got[0]?.info_hash === latin1('z'), 'latin-1 info hash comes back as sent')
// The tracker still serves after all of it.
bad.after = await exchange([scrapeA])
check(bad.after.got.length === 1, 'the tracker still answers')

console.log(JSON.stringify({ failures, result, bad: Object.fromEntries(Object.entries(bad).map(([k, v]) => [k, { closed: v.closed, got: v.got.length }])) }))
process.exit(failures.length ? 1 : 0)
