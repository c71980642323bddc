// One client with many WebSocket connections to /tracker announces into as many swarms as it
// can; then one more connection of that client announces into new swarms one at a time (no
// other announce can make room for it meanwhile, so what it holds is the per-connection
// bound, however fast the tracker ran the flood); then two other peers (other client
// addresses, given by X-Forwarded-For from the loopback proxy) announce one swarm and must find
// each other. Prints one JSON line.
//   node swarm_flood.mjs ws://127.0.0.1:PORT/tracker CONNECTIONS SWARMS_EACH
import WebSocket from 'ws'

const [url, connections, swarmsEach] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])]
const withTimeout = (p, ms, what) =>
  Promise.race([p, new Promise((_, reject) => setTimeout(() => reject(new Error(`timeout: ${what}`)), ms))])

const open = (address) => new Promise((resolve, reject) => {
  const ws = new WebSocket(url, address ? { headers: { 'X-Forwarded-For': address } } : {})
  ws.once('open', () => resolve(ws))
  ws.once('error', reject)
})

// Sends the announces and resolves with their answers, in order.
const announce = (ws, list) => new Promise((resolve) => {
  const answers = []
  const onMessage = (data) => {
    const m = JSON.parse(data)
    if (m.action !== 'announce' || m.offer || m.answer) return
    answers.push(m)
    if (answers.length === list.length) {
      ws.off('message', onMessage)
      resolve(answers)
    }
  }
  ws.on('message', onMessage)
  for (const [infoHash, peerId] of list) ws.send(JSON.stringify({ action: 'announce', info_hash: infoHash, peer_id: peerId, numwant: 5 }))
})

const id = (prefix, n) => (prefix + n).padEnd(20, '-')
const result = { hostile_records: 0, hostile_refused: 0 }
const started = Date.now()
try {
  const hostile = []
  for (let c = 0; c < connections; c += 50) {
    hostile.push(...await withTimeout(Promise.all(
      Array.from({ length: Math.min(50, connections - c) }, () => open(null))), 10000, 'hostile connections'))
  }
  const rounds = await withTimeout(Promise.all(hostile.map((ws, c) =>
    announce(ws, Array.from({ length: swarmsEach }, (_, s) => [id(`s${c}x`, s), id('h', c)])))), 30000, 'hostile announces')
  for (const answers of rounds) {
    for (const a of answers) {
      if (a['failure reason']) result.hostile_refused++
      else result.hostile_records++
    }
  }
  result.hostile_seconds = (Date.now() - started) / 1000

  const probe = await withTimeout(open(null), 5000, 'probe connection')
  result.probe_records = 0
  result.probe_refused = 0
  for (let s = 0; s < swarmsEach; s++) {
    const [a] = await withTimeout(announce(probe, [[id('probe', s), id('p', 0)]]), 5000, 'probe announce')
    if (a['failure reason']) result.probe_refused++
    else result.probe_records++
  }
  hostile.push(probe)

  const swarm = id('victim', 0)
  const [v1, v2] = await withTimeout(Promise.all([open('198.51.100.1'), open('198.51.100.2')]), 5000, 'victims')
  result.first = (await withTimeout(announce(v1, [[swarm, id('v', 1)]]), 5000, 'first victim'))[0]
  result.second = (await withTimeout(announce(v2, [[swarm, id('v', 2)]]), 5000, 'second victim'))[0]
  for (const ws of [...hostile, v1, v2]) ws.terminate()
} catch (e) {
  result.error = String(e)
}
console.log(JSON.stringify(result))
process.exit(0)
