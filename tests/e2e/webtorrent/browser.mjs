// Headless Chromium pages running the WebTorrent browser client against the gateway. The pages
// come from a small server of this script (another origin than the gateway, as on a real site).
//   node browser.mjs webrtc ws://127.0.0.1:PORT/tracker [LEECHER_TRACKER...]
//       one page seeds random bytes announcing only to that tracker, a second page adds the
//       seeder's magnet and downloads over WebRTC; with leecher trackers, one page per tracker
//       does so in turn, with the magnet naming that tracker alone
//   node browser.mjs webseed MAGNET
//       one page adds the magnet alone and downloads (from the gateway's web seed)
// Prints one JSON line: {"ok":true,"sha256":...,"seeded":...} or {"ok":false,"error":...}.
import http from 'node:http'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = path.dirname(fileURLToPath(import.meta.url))
const clientJs = fs.readFileSync(path.join(here, '../node_modules/webtorrent/dist/webtorrent.min.js'))
const [mode, arg, ...leecherTrackers] = process.argv.slice(2)
const deadline = Number(process.env.WT_TIMEOUT_MS || 40000)

const page = `<!doctype html><meta charset="utf-8"><title>wt</title>
<script type="module">
import WebTorrent from '/webtorrent.min.js'
const hex = (buf) => Array.from(new Uint8Array(buf), b => b.toString(16).padStart(2, '0')).join('')
window.seed = (size, tracker) => new Promise((resolve, reject) => {
  const client = new WebTorrent()
  client.on('error', e => reject(String(e)))
  const bytes = new Uint8Array(size)
  for (let i = 0; i < size; i += 65536) crypto.getRandomValues(bytes.subarray(i, Math.min(size, i + 65536)))
  const file = new File([bytes], 'seeded.bin')
  client.seed(file, { announce: [tracker], announceList: [[tracker]] }, async (t) => {
    resolve({ magnet: t.magnetURI, sha256: hex(await crypto.subtle.digest('SHA-256', bytes)) })
  })
})
window.fetchMagnet = (magnet) => new Promise((resolve, reject) => {
  const client = new WebTorrent()
  client.on('error', e => reject(String(e)))
  client.add(magnet, (t) => {
    t.on('error', e => reject(String(e)))
    t.on('done', async () => {
      const buf = await t.files[0].arrayBuffer()
      resolve({ sha256: hex(await crypto.subtle.digest('SHA-256', buf)), peers: t.wires.map(w => w.type),
                size: buf.byteLength })
    })
  })
})
</script>`

const server = http.createServer((req, res) => {
  if (req.url === '/webtorrent.min.js') {
    res.writeHead(200, { 'Content-Type': 'text/javascript' })
    res.end(clientJs)
  } else {
    res.writeHead(200, { 'Content-Type': 'text/html' })
    res.end(page)
  }
})
await new Promise(resolve => server.listen(0, '127.0.0.1', resolve))
const origin = `http://127.0.0.1:${server.address().port}/`

const args = ['--disable-features=WebRtcHideLocalIpsWithMdns', '--use-fake-ui-for-media-stream']
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox')
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args })
const timer = setTimeout(() => {
  console.log(JSON.stringify({ ok: false, error: 'timeout' }))
  process.exit(1)
}, deadline)

async function open () {
  const p = await browser.newPage()
  p.on('pageerror', e => console.error('page error:', e.message))
  await p.goto(origin)
  await p.waitForFunction(() => typeof window.fetchMagnet === 'function')
  return p
}

let out
try {
  if (mode === 'webrtc') {
    const seeder = await open()
    const seeded = await seeder.evaluate(([size, tracker]) => window.seed(size, tracker), [600 * 1024, arg])
    const magnets = leecherTrackers.length === 0
      ? [seeded.magnet]
      : leecherTrackers.map(t => seeded.magnet.replace(/&tr=[^&]*/g, '') + '&tr=' + encodeURIComponent(t))
    out = { ok: true, seeded: seeded.sha256, leechers: [] }
    for (const magnet of magnets) {
      const leecher = await open()
      const got = await leecher.evaluate((m) => window.fetchMagnet(m), magnet)
      out.ok = out.ok && got.sha256 === seeded.sha256
      out = { ...out, ...got, magnet }
      out.leechers.push(got)
    }
  } else {
    const p = await open()
    out = { ok: true, ...(await p.evaluate((m) => window.fetchMagnet(m), arg)) }
  }
} catch (e) {
  out = { ok: false, error: String(e) }
}
clearTimeout(timer)
console.log(JSON.stringify(out))
await browser.close()
server.close()
process.exit(out.ok ? 0 : 1)
