// A small NIP-01 relay for tests, on 127.0.0.1 and a free port (printed as the first line).
// Stores every event that passes nostr-tools' verifyEvent, answers REQ with the stored
// matches (newest first, up to limit) then EOSE, and forwards new events to live
// subscriptions. The URL path picks a behaviour:
//   /         the normal relay
//   /reject   answers every EVENT with OK false
//   /silent   never answers anything
//   /forged   answers REQ with a tampered copy of each match before the match itself
//   /stats    replies to a text "stats" with {"reqs":n,"events":n} (counters over all paths)
import { WebSocketServer } from 'ws'
import { verifyEvent } from 'nostr-tools/pure'
import { matchFilter, matchFilters } from 'nostr-tools/filter'

const stored = []
const live = new Set() // {ws, id, filters}
const stats = { reqs: 0, events: 0 }

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 })
wss.on('listening', () => process.stdout.write(`${wss.address().port}\n`))
wss.on('connection', (ws, req) => {
  const mode = new URL(req.url, 'http://x').pathname
  ws.on('message', data => {
    const text = data.toString()
    if (mode === '/stats') { ws.send(JSON.stringify(stats)); return }
    if (mode === '/silent') return
    let msg
    try { msg = JSON.parse(text) } catch { ws.send(JSON.stringify(['NOTICE', 'invalid JSON'])); return }
    if (!Array.isArray(msg)) return
    if (msg[0] === 'EVENT') {
      stats.events++
      const ev = msg[1]
      if (mode === '/reject') { ws.send(JSON.stringify(['OK', ev?.id ?? '', false, 'blocked: test relay refuses everything'])); return }
      if (!ev || typeof ev !== 'object' || !verifyEvent(ev)) { ws.send(JSON.stringify(['OK', ev?.id ?? '', false, 'invalid: bad signature'])); return }
      if (!stored.some(e => e.id === ev.id)) {
        stored.push(ev)
        for (const s of live) if (matchFilters(s.filters, ev)) s.ws.send(JSON.stringify(['EVENT', s.id, ev]))
      }
      ws.send(JSON.stringify(['OK', ev.id, true, '']))
    } else if (msg[0] === 'REQ') {
      stats.reqs++
      const [, id, ...filters] = msg
      const seen = new Set()
      for (const f of filters) {
        const matches = stored.filter(e => matchFilter(f, e)).sort((a, b) => b.created_at - a.created_at)
        for (const e of (f.limit !== undefined ? matches.slice(0, f.limit) : matches)) {
          if (seen.has(e.id)) continue
          seen.add(e.id)
          if (mode === '/forged') ws.send(JSON.stringify(['EVENT', id, { ...e, content: e.content + '!' }]))
          ws.send(JSON.stringify(['EVENT', id, e]))
        }
      }
      ws.send(JSON.stringify(['EOSE', id]))
      for (const s of live) if (s.ws === ws && s.id === id) live.delete(s)
      live.add({ ws, id, filters })
    } else if (msg[0] === 'CLOSE') {
      for (const s of live) if (s.ws === ws && s.id === msg[1]) live.delete(s)
    }
  })
  ws.on('close', () => { for (const s of live) if (s.ws === ws) live.delete(s) })
})
process.on('SIGTERM', () => process.exit(0))
