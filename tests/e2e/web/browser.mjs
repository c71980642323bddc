// The gateway's pages in headless Chromium, driven as a new user would use them. A NIP-07
// provider injected into each page signs with a fixed test key through nostr-tools.
//
//   node web/browser.mjs <scenario> '<json options>'
// options: base (gateway URL), signalling (true when the gateway runs its WebSocket tracker),
// relay (ws URL of the test relay), shots (screenshot folder),
// chromium (browser path), mp4 (path of a small H.264 clip, player scenario), blossom (URL of the
// Blossom port, crosssite scenario).
// Prints one JSON line: {"ok":true} | {"skipped":"why"} | {"ok":false,"error":"..."}.
import { chromium } from 'playwright-core'
import { finalizeEvent, getPublicKey } from 'nostr-tools/pure'
import * as nip19 from 'nostr-tools/nip19'
import WebSocket from 'ws'
import crypto from 'node:crypto'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'

const [scenario, rawOptions] = process.argv.slice(2)
const opt = JSON.parse(rawOptions || '{}')
const base = opt.base

const hexKey = c => Uint8Array.from(Buffer.from(c.repeat(64 / c.length), 'hex'))
const keys = {
  user: hexKey('11'),
  other: hexKey('22'),
  admin: hexKey('33'),
}
const pub = k => getPublicKey(keys[k])
const MARKUP = '<img src=x onerror=window.__pwned=1>'
const profiles = {
  user: { name: 'user', display_name: MARKUP + ' Alice', picture: '' },
  other: { name: 'bob', display_name: 'Bob', picture: '' },
  admin: { name: 'admin', display_name: 'Root Admin', picture: '' },
}

class Failure extends Error {}
let lastPage = null // shot on failure
function check (cond, message) {
  if (!cond) throw new Failure(message)
}

async function publishProfiles () {
  const ws = new WebSocket(opt.relay)
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject) })
  for (const [who, profile] of Object.entries(profiles)) {
    const ev = finalizeEvent({ kind: 0, created_at: Math.floor(Date.now() / 1000), tags: [], content: JSON.stringify(profile) }, keys[who])
    const ok = new Promise(resolve => ws.on('message', d => { const m = JSON.parse(d); if (m[0] === 'OK' && m[1] === ev.id) resolve() }))
    ws.send(JSON.stringify(['EVENT', ev]))
    await ok
  }
  ws.close()
}

async function apiLogin (who) {
  const { challenge } = await (await fetch(base + '/api/auth/challenge')).json()
  const event = finalizeEvent({
    kind: 27235, created_at: Math.floor(Date.now() / 1000), content: '',
    tags: [['u', base + '/api/auth/login'], ['method', 'POST'], ['challenge', challenge]],
  }, keys[who])
  const res = await fetch(base + '/api/auth/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ auth_type: 'nip07', auth_event: JSON.stringify({ event, challenge }) }),
  })
  const body = await res.json()
  check(body.session_token, 'API login failed: ' + JSON.stringify(body))
  return body.session_token
}

async function apiUpload (token, name, bytes, type) {
  const form = new FormData()
  form.append('file', new Blob([bytes], { type }), name)
  const res = await fetch(base + '/api/upload', { method: 'POST', headers: { Authorization: 'Bearer ' + token }, body: form })
  const body = await res.json()
  check(res.ok && body.file_hash, 'API upload failed: ' + JSON.stringify(body))
  return body
}

async function apiInfo (token, hash) {
  const res = await fetch(base + '/api/info/' + hash, { headers: { Authorization: 'Bearer ' + token } })
  return res.ok ? res.json() : null
}

// A page with the NIP-07 provider for `who` and a record of everything that went wrong in it.
async function openPage (browser, who, { viewport, allow } = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 1280, height: 900 } })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base })
  const page = await context.newPage()
  const problems = []
  // Failures a step provokes on purpose, by path, while that step runs.
  page.expectedFailures = new Set()
  // Nothing but the gateway can be reached from here (the public WebTorrent trackers in a
  // magnet, for one), so failures of other hosts are no fault of the page.
  const foreign = url => new URL(url).host !== new URL(base).host
  const allowed = url => foreign(url) || page.expectedFailures.has(new URL(url).pathname) ||
    (allow || []).some(a => new URL(url).pathname.startsWith(a))
  const namesOnlyForeignHosts = text => {
    const urls = text.match(/\b(?:wss?|https?):\/\/[^\s'"]+/g) || []
    return urls.length > 0 && urls.every(foreign)
  }
  page.on('console', msg => {
    if (process.env.QUENLOW_TRACE) process.stderr.write('console ' + msg.type() + ': ' + msg.text() + '\n')
    if (msg.type() !== 'error') return
    const where = msg.location() && msg.location().url
    if (where && allowed(where)) return
    if (namesOnlyForeignHosts(msg.text())) return
    problems.push('console error: ' + msg.text() + (where ? ' at ' + where : ''))
  })
  page.on('pageerror', e => problems.push('page error: ' + e.message))
  page.on('requestfailed', r => {
    const reason = r.failure() ? r.failure().errorText : ''
    // Downloads started by links end as aborted navigations, and so do media requests the
    // browser cancels once it has what it needs.
    if (reason === 'net::ERR_ABORTED') return
    if (!allowed(r.url())) problems.push('request failed: ' + r.url() + ' ' + reason)
  })
  page.on('response', r => {
    if (r.status() >= 400 && !allowed(r.url())) problems.push('HTTP ' + r.status() + ': ' + r.url())
  })
  page.on('dialog', d => d.accept(d.type() === 'prompt' ? (page.promptAnswer || '') : undefined))
  if (who) {
    await page.exposeBinding('__nip07Sign', (_source, ev) => finalizeEvent(ev, keys[who]))
    await page.addInitScript(pk => {
      window.nostr = {
        getPublicKey: async () => pk,
        signEvent: async ev => window.__nip07Sign(ev),
      }
    }, pub(who))
  }
  page.problems = problems
  lastPage = page
  return page
}

async function shot (page, name) {
  fs.mkdirSync(opt.shots, { recursive: true })
  await page.screenshot({ path: path.join(opt.shots, name + '.png'), fullPage: true, animations: 'disabled' })
}

const started = Date.now()
async function toast (page, text) {
  if (process.env.QUENLOW_TRACE) process.stderr.write(((Date.now() - started) / 1000).toFixed(1) + 's toast ' + text + '\n')
  await page.locator('#toast-area .toast', { hasText: text }).first().waitFor({ timeout: 10000 })
}

async function login (page) {
  await page.click('#login-button')
  await page.click('#login-nip07')
  await toast(page, 'Logged in successfully!')
}

function noProblems (page, where) {
  check(page.problems.length === 0, where + ':\n  ' + page.problems.join('\n  '))
}

async function pwned (page) {
  return page.evaluate(() => window.__pwned !== undefined || document.querySelector('img[src="x"]') !== null)
}

// Login, upload with measured progress, Recent Uploads and My Files, access switch, share,
// delete, refused upload, generated keys, logout.
async function mainScenario (browser) {
  const page = await openPage(browser, 'user')
  await page.goto(base + '/')
  check(await page.locator('#section-about').isVisible(), 'About is not shown at load')
  check((await page.textContent('#site-name')).includes('Quenlow'), 'site title missing')
  check(await page.locator('#nav-upload').isHidden(), 'Upload link shown while logged out')

  // The About page tells what this gateway does: publishing is off by default.
  await page.locator('#about-publishing', { hasText: 'does not announce' }).waitFor({ timeout: 5000 })
  check(!(await page.textContent('body')).includes('Coming Soon'), 'a placeholder is shown')

  await login(page)
  // A new session lands on the upload view, and the toast leaves the header's buttons free.
  await page.locator('#section-upload.active').waitFor({ timeout: 5000 })
  const toastBox = await page.locator('#toast-area .toast').first().boundingBox()
  const logoutBox = await page.locator('#logout-button').boundingBox()
  check(toastBox && logoutBox && (toastBox.y > logoutBox.y + logoutBox.height || toastBox.x + toastBox.width < logoutBox.x),
    'a toast covers the header: ' + JSON.stringify({ toastBox, logoutBox }))
  await page.locator('#user-name', { hasText: 'Alice' }).waitFor({ timeout: 15000 })
  check((await page.textContent('#user-name')) === profiles.user.display_name, 'profile name not shown literally')
  check(await page.locator('#nav-admin').isHidden(), 'Admin link shown to a non-admin')

  // A name with markup, stored through the API, shows literally in both lists.
  const token = await page.evaluate(() => localStorage.getItem('session_token'))
  const markupName = MARKUP + '.txt'
  const blob = await apiUpload(token, markupName, 'markup in the name\n', 'text/plain')

  await page.click('#nav-upload')
  await page.evaluate(() => {
    window.__progress = []
    new MutationObserver(() => window.__progress.push(parseInt(document.getElementById('progress-percent').textContent, 10)))
      .observe(document.getElementById('progress-percent'), { childList: true, characterData: true, subtree: true })
  })
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Network.enable')
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 1024 * 1024 })
  const size = 2 * 1024 * 1024
  const bytes = Buffer.alloc(size)
  for (let i = 0; i < size; i++) bytes[i] = (i * 7 + (i >> 12)) & 255
  await page.setInputFiles('#file-input', { name: 'big file.bin', mimeType: 'application/octet-stream', buffer: bytes })
  await toast(page, 'File uploaded successfully!')
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 })
  const progress = await page.evaluate(() => window.__progress)
  const between = progress.filter(p => p > 0 && p < 100)
  check(progress.includes(100), 'progress never reached 100: ' + progress.join(','))
  check(new Set(between).size >= 2, 'no intermediate progress values: ' + progress.join(','))
  check(progress.every((p, i) => i === 0 || p >= progress[i - 1]), 'progress went backwards: ' + progress.join(','))

  const recent = page.locator('#recent-list .file-item')
  await recent.filter({ hasText: 'big file.bin' }).waitFor()
  check(await recent.filter({ hasText: markupName }).count() === 1, 'markup file name not shown literally in Recent Uploads')
  const big = JSON.parse(await page.evaluate(() => localStorage.getItem('recentUploads')))[0]
  check(big.name === 'big file.bin' && big.size === size && big.torrentHash && big.magnetLink, 'recent upload entry incomplete: ' + JSON.stringify(big))
  const info = await apiInfo(token, big.hash)
  check(info && info.magnet_link === big.magnetLink, 'recent entry magnet differs from the info endpoint')

  // Share from Recent Uploads copies the torrent's own magnet link.
  await recent.filter({ hasText: 'big file.bin' }).getByRole('button', { name: 'Share' }).click()
  await toast(page, 'Share links copied to clipboard!')
  const copied = await page.evaluate(() => navigator.clipboard.readText())
  check(copied.includes('Magnet: ' + info.magnet_link), 'shared text lacks the magnet link:\n' + copied)
  check(copied.includes('Download: ' + base + '/api/download/' + big.hash), 'shared text lacks the download link')
  await shot(page, 'main-upload')

  // My Files: both files, the share dialog, the access switch.
  await page.click('#nav-files')
  const mine = page.locator('#my-files .file-item')
  await mine.filter({ hasText: 'big file.bin' }).waitFor()
  check(await mine.filter({ hasText: markupName }).count() === 1, 'markup file name not shown literally in My Files')
  await page.locator('#my-file-count', { hasText: '2' }).waitFor()

  await mine.filter({ hasText: 'big file.bin' }).getByRole('button', { name: 'Share' }).click()
  const magnetField = page.locator('#share-links input[aria-label="Magnet Link"]')
  await magnetField.waitFor()
  check(await magnetField.inputValue() === info.magnet_link, 'share dialog magnet differs from the info endpoint')
  check(info.magnet_link.startsWith('magnet:?') && info.magnet_link.includes('xt=urn:btih:' + info.torrent_hash), 'magnet link does not carry the info hash: ' + JSON.stringify(info))
  await page.click('#share-dialog .dialog-close')
  await mine.filter({ hasText: markupName }).getByRole('button', { name: 'Share' }).click()
  await page.locator('#share-links input[aria-label="Direct Download"]').waitFor()
  await page.waitForTimeout(300)
  check(await page.locator('#share-links input[aria-label="Magnet Link"]').count() === 0, 'blob file offered a magnet link')
  check(await page.locator('#share-links input[aria-label="Torrent File"]').count() === 0, 'blob file offered a torrent file')
  await page.keyboard.press('Escape')

  for (const level of ['private', 'public']) {
    await mine.filter({ hasText: 'big file.bin' }).locator('.file-open').click()
    await page.selectOption('#details-access', level)
    await page.click('#details-update')
    await toast(page, 'Access level updated successfully')
    await mine.filter({ hasText: 'big file.bin' }).filter({ hasText: level }).waitFor()
    const badges = await mine.filter({ hasText: 'big file.bin' }).locator('.badge-private').count()
    check(badges === (level === 'private' ? 1 : 0), level + ' file shows ' + badges + ' private badges')
    const anonymous = await fetch(base + '/api/info/' + big.hash)
    check((anonymous.status === 200) === (level === 'public'), 'anonymous info answered ' + anonymous.status + ' for a ' + level + ' file')
  }
  await page.click('button.filter[data-filter="blob"]')
  check(await mine.count() === 1 && await mine.filter({ hasText: markupName }).count() === 1, 'Blobs filter wrong')
  await page.click('button.filter[data-filter="all"]')
  await shot(page, 'main-files')
  // No emoji anywhere (they show as boxes without an emoji font); dates in the browser's locale.
  const pageText = await page.evaluate(() => document.body.innerText)
  check(!/\p{Extended_Pictographic}/u.test(pageText), 'emoji on the page: ' + (pageText.match(/\p{Extended_Pictographic}/gu) || []).join(' '))

  // Server Stats: the totals are the server's, not what this browser uploaded.
  const serverStats = await (await fetch(base + '/api/stats')).json()
  await page.click('a[data-section="services"]')
  await page.locator('#summary-files', { hasText: String(serverStats.system.total_files) }).waitFor({ timeout: 35000 })
  check((await page.textContent('#summary-mode')) === serverStats.system.mode, 'summary mode is not the server\'s')

  // Delete from Recent Uploads.
  await page.click('#nav-upload')
  await recent.filter({ hasText: 'big file.bin' }).getByRole('button', { name: 'Delete' }).click()
  await toast(page, 'deleted successfully!')
  await recent.filter({ hasText: 'big file.bin' }).waitFor({ state: 'detached' })
  check(!(await fetch(base + '/api/info/' + big.hash)).ok, 'deleted file still described')
  check(!(await page.evaluate(() => localStorage.getItem('recentUploads'))).includes(big.hash), 'deleted file left in recentUploads')

  // A file uploaded with Private ticked is never readable by anyone else, from its first byte.
  await page.check('#opt-private')
  const secretBytes = Buffer.from('read by its uploader alone ' + Date.now())
  await page.setInputFiles('#file-input', { name: 'secret.txt', mimeType: 'text/plain', buffer: secretBytes })
  await toast(page, 'File uploaded successfully!')
  await page.uncheck('#opt-private')
  const secretHash = crypto.createHash('sha256').update(secretBytes).digest('hex')
  check((await fetch(base + '/api/download/' + secretHash)).status === 403, 'a private upload was readable anonymously')
  const own = await fetch(base + '/api/download/' + secretHash, { headers: { Authorization: 'Bearer ' + token } })
  check(own.status === 200 && (await own.text()) === secretBytes.toString(), 'the uploader cannot read their private file')

  // Files the page refuses before any request.
  const uploads = []
  page.on('request', r => { if (new URL(r.url()).pathname === '/api/upload') uploads.push(r.url()) })
  const refused = [
    { name: 'a..b.txt', body: 'x', toast: "Filename cannot contain '..' character" },
    { name: 'x*y.txt', body: 'x', toast: "Filename cannot contain '*' character" },
    { name: 'empty.txt', body: '', toast: 'Cannot upload empty file' },
    { name: 'n'.repeat(252) + '.txt', body: 'x', toast: 'Filename too long (max 255 characters)' },
  ]
  for (const c of refused) {
    await page.setInputFiles('#file-input', { name: c.name, mimeType: 'text/plain', buffer: Buffer.from(c.body) })
    await toast(page, c.toast)
  }
  check(uploads.length === 0, 'a refused file was sent')

  // A refused upload shows the server's own message.
  page.expectedFailures.add('/api/upload')
  await page.evaluate(() => localStorage.setItem('session_token', 'f'.repeat(64)))
  await page.setInputFiles('#file-input', { name: 'refused.txt', mimeType: 'text/plain', buffer: Buffer.from('no session') })
  const refusal = page.locator('#toast-area .toast', { hasText: 'Please login to upload files.' })
  await refusal.waitFor()
  check(/\(.+\)/.test(await refusal.textContent()), 'refusal toast lacks the server message: ' + await refusal.textContent())
  await page.evaluate(t => localStorage.setItem('session_token', t), token)
  page.expectedFailures.delete('/api/upload')
  check(!(await pwned(page)), 'markup from a name ran')

  // Generated keys stay in memory.
  await page.click('#logout-button')
  await toast(page, 'Logged out successfully')
  check(await page.locator('#login-button').isVisible(), 'Login button not back after logout')
  check(await page.evaluate(() => localStorage.getItem('session_token')) === null, 'session token kept after logout')
  await page.keyboard.press('Escape')
  await page.click('#login-button')
  await page.click('#open-create')
  await page.click('#generate-keys')
  const npub = await page.inputValue('#gen-npub')
  const nsec = await page.inputValue('#gen-nsec')
  const sk = nip19.decode(nsec).data
  check(nip19.decode(npub).data === getPublicKey(sk), 'generated npub does not belong to the nsec')
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) + document.cookie)
  check(!stored.includes(nsec) && !stored.includes(Buffer.from(sk).toString('hex')), 'the secret key was stored')
  await shot(page, 'main-keys')
  await page.click('#keys-saved')
  check(await page.inputValue('#gen-nsec') === '', 'the nsec stays in the page after the dialog closed')
  noProblems(page, 'main page')
}

async function playerScenario (browser) {
  const token = await apiLogin('user')
  const clip = fs.readFileSync(opt.mp4)
  const up = await apiUpload(token, 'clip.mp4', clip, 'video/mp4')
  const hash = up.file_hash
  const info = await apiInfo(token, hash)

  const page = await openPage(browser, null)
  await page.goto(base + '/player.html?hash=' + hash + '&name=' + encodeURIComponent('clip.mp4'))
  await page.waitForFunction(() => {
    const v = document.getElementById('video')
    if (v.readyState >= 3) return true
    if (!v.__waiting) { v.__waiting = true; v.addEventListener('canplay', () => { v.__canplay = true }) }
    return v.__canplay === true
  }, null, { timeout: 15000 })
  await page.locator('#stat-quality', { hasText: '120p (Native)' }).waitFor()
  check(await page.inputValue('#link-magnet') === (info.magnet_link || ''), 'magnet field differs from the info endpoint')
  check(await page.inputValue('#link-direct') === base + '/player.html?hash=' + hash + '&name=clip.mp4', 'direct link wrong')
  check((await page.textContent('#video-hash')) === hash.slice(0, 8) + '...', 'short hash wrong')
  await page.locator('#stat-size', { hasText: 'KB' }).waitFor()
  check(await page.evaluate(() => document.getElementById('video').poster.endsWith('/static/video-poster.svg')), 'poster missing')
  check(await page.evaluate(() => fetch('/static/video-poster.svg').then(r => r.ok && r.headers.get('content-type').startsWith('image/svg'))), 'poster not served')

  // An H.264 clip plays through HLS: the browser's own, or hls.js feeding a blob: media source.
  const playing = () => {
    const v = document.getElementById('video')
    const mode = window.player.mode
    if (mode === 'hls') return new URL(v.currentSrc).pathname.endsWith('/playlist.m3u8')
    return mode === 'hls.js' && v.currentSrc.startsWith('blob:')
  }
  check(await page.evaluate(playing), 'the video does not play through HLS: ' + await page.evaluate(() => window.player.mode))
  check(await page.locator('#hls-status').isHidden(), 'the page says HLS is off for an H.264 clip')

  // The WebTorrent switch joins the swarm the gateway describes, with links on the page's own
  // origin, and plays the clip from the gateway's web seed through the streaming worker.
  const wt = await (await fetch(base + '/api/webtorrent/' + hash)).json()
  const magnet = new URLSearchParams(wt.magnet_uri.slice('magnet:?'.length))
  const only = (list, want) => list.length > 0 && list.every(u => u === want)
  check(wt.webseed_url === base + '/api/webseed/' + hash + '/', 'web seed is not on the page origin: ' + wt.webseed_url)
  check(only(magnet.getAll('ws'), wt.webseed_url), 'magnet web seeds are not the page origin\'s: ' + wt.magnet_uri)
  check(only(magnet.getAll('xs'), base + '/api/torrent/' + hash), 'magnet torrent links are not the page origin\'s: ' + wt.magnet_uri)
  const ownSignalling = magnet.getAll('tr').filter(t => t.startsWith('ws') && new URL(t).host === new URL(base).host)
  check(opt.signalling ? ownSignalling.every(t => new URL(t).pathname === '/tracker') : ownSignalling.length === 0,
    'magnet names a signalling tracker this gateway does not run: ' + wt.magnet_uri)
  const webseedHits = []
  page.on('request', r => { if (new URL(r.url()).pathname.startsWith('/api/webseed/' + hash + '/')) webseedHits.push(r.url()) })
  await page.waitForFunction(() => window.player && window.player.client !== null, null, { timeout: 10000 })
  await page.click('#p2p-toggle')
  await toast(page, 'Connecting to P2P network...')
  await toast(page, 'P2P streaming enabled!')
  await page.waitForFunction(() => {
    const v = document.getElementById('video')
    return new URL(v.currentSrc).pathname.startsWith('/webtorrent/') && v.readyState >= 3
  }, null, { timeout: 15000 })
  check(webseedHits.length > 0, 'no piece came from the web seed')
  await shot(page, 'player-p2p')
  check(await page.textContent('#p2p-toggle') === 'Disable P2P', 'the switch does not offer to turn P2P off')
  await page.click('#p2p-toggle')
  await toast(page, 'Switched back to direct streaming')
  await page.waitForFunction(playing)
  await shot(page, 'player')
  noProblems(page, 'player page')
  await page.context().close()

  // Media segments the gateway refuses (the init section still comes): the player gives up on
  // HLS, says so, and plays the file itself.
  const refused = await openPage(browser, null, { allow: ['/api/stream/' + hash + '/segment/'] })
  await refused.route(/\/segment\/segment_[0-9]/, r => r.fulfill({ status: 404, body: 'gone' }))
  await refused.goto(base + '/player.html?hash=' + hash + '&name=clip.mp4')
  await refused.waitForFunction(() => {
    const v = document.getElementById('video')
    return window.player && window.player.mode === 'progressive' && v.readyState >= 2 &&
      new URL(v.currentSrc).pathname.startsWith('/api/stream/')
  }, null, { timeout: 20000 })
  check(await refused.locator('#hls-status').isVisible(), 'the page does not say HLS is off')
  await refused.context().close()

  // An unknown hash says "not found"; a file stored whole offers no torrent, web seed, magnet or P2P.
  const unknown = await openPage(browser, null)
  await unknown.goto(base + '/player.html?hash=' + '0'.repeat(64) + '&name=nothing.mp4')
  await unknown.locator('#error-message, .error-message, body', { hasText: 'Video not found' }).first().waitFor({ timeout: 10000 })
  await unknown.context().close()
  const small = await apiUpload(token, 'tiny.mp4', Buffer.from('not really a video'), 'video/mp4')
  const whole = await openPage(browser, null)
  await whole.goto(base + '/player.html?hash=' + small.file_hash + '&name=tiny.mp4')
  await whole.waitForFunction(() => document.getElementById('p2p-toggle').classList.contains('hidden'), null, { timeout: 10000 })
  check(await whole.locator('[data-action="torrent"]:visible').count() === 0, 'a blob offers a torrent')
  check(await whole.locator('#link-magnet:visible').count() === 0, 'a blob offers a magnet')
  await whole.context().close()

  // Matroska names get the notice and no source; no hash gets the error and no API request.
  for (const name of ['film.MKV', 'film.mkv']) {
    const mkv = await openPage(browser, null)
    const requests = []
    mkv.on('request', r => requests.push(new URL(r.url()).pathname))
    await mkv.goto(base + '/player.html?hash=' + hash + '&name=' + name)
    await mkv.locator('#mkv-notice').waitFor()
    check(await mkv.evaluate(() => !document.getElementById('video').hasAttribute('src')), name + ': a source was set')
    check(!requests.some(p => p.startsWith('/api/stream/') || p.startsWith('/api/download/')), name + ': the video was fetched')
    if (name === 'film.MKV') await shot(mkv, 'player-mkv')
    noProblems(mkv, 'player page for ' + name)
    await mkv.context().close()
  }
  const bare = await openPage(browser, null)
  const apiCalls = []
  bare.on('request', r => { if (new URL(r.url()).pathname.startsWith('/api/')) apiCalls.push(r.url()) })
  await bare.goto(base + '/player.html')
  await bare.locator('#error-message', { hasText: 'No video hash provided in URL' }).waitFor()
  await bare.waitForTimeout(300)
  check(apiCalls.length === 0, 'requests without a hash: ' + apiCalls.join(' '))
  noProblems(bare, 'player page without hash')
  await bare.context().close()

  // A private video viewed without a login ends in the error screen.
  const res = await fetch(base + '/api/users/me/files/' + hash + '/access', {
    method: 'PUT', headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ access_level: 'private' }),
  })
  check(res.ok, 'could not make the clip private')
  const denied = await openPage(browser, null, { allow: ['/api/download/', '/api/info/', '/api/stream/'] })
  await denied.goto(base + '/player.html?hash=' + hash + '&name=clip.mp4')
  await denied.locator('#error-screen').waitFor()
  check((await denied.textContent('#error-message')).length > 0, 'error screen without a message')
  await denied.context().close()
}

// Every page at 375 px holds its layout, and the keyboard reaches every visible control.
async function layoutScenario (browser) {
  // The player's clip is no real video: its HLS playlist is refused (415), as it should be.
  const page = await openPage(browser, 'user', { viewport: { width: 375, height: 740 }, allow: ['/api/admin/stats', '/api/stream/'] })
  await page.goto(base + '/')
  await login(page)
  const token = await page.evaluate(() => localStorage.getItem('session_token'))
  const up = await apiUpload(token, 'a rather long file name that must wrap on a phone screen.webm', 'x'.repeat(2000), 'video/webm')
  const pages = [['/#upload', 'mobile-upload'], ['/#files', 'mobile-files'], ['/#services', 'mobile-stats'],
    ['/player.html?hash=' + up.file_hash + '&name=clip.webm', 'mobile-player'], ['/admin', 'mobile-admin']]
  for (const [url, name] of pages) {
    await page.goto(base + url)
    await page.waitForLoadState('load')
    await page.waitForTimeout(400)
    const width = await page.evaluate(() => document.documentElement.scrollWidth)
    check(width <= 375, url + ' is ' + width + ' px wide at 375 px')
    await shot(page, name)
  }

  // Tab from the top of the main page reaches each visible control once per round.
  await page.goto(base + '/#upload')
  await page.locator('#recent-list .file-item').first().waitFor()
  const visible = await page.evaluate(() => {
    const all = [...document.querySelectorAll('a[href], button, input:not([type=hidden]), select, [tabindex="0"]')]
    return all.filter(e => e.offsetParent !== null && !e.closest('dialog') && !e.disabled && e.type !== 'file')
      .map((e, i) => { e.dataset.focusId = String(i); return String(i) })
  })
  const reached = new Set()
  for (let i = 0; i < visible.length + 5; i++) {
    await page.keyboard.press('Tab')
    const id = await page.evaluate(() => document.activeElement && document.activeElement.dataset.focusId)
    if (id) reached.add(id)
  }
  const missed = visible.filter(id => !reached.has(id))
  const names = await page.evaluate(ids => ids.map(id => {
    const e = document.querySelector('[data-focus-id="' + id + '"]')
    return e.tagName + ':' + (e.textContent || e.id).trim().slice(0, 30)
  }), missed)
  check(missed.length === 0, 'not reachable by Tab: ' + names.join(', '))

  // A dialog opened from the keyboard takes the focus and closes with Escape.
  await page.focus('#logout-button')
  await page.keyboard.press('Enter')
  await toast(page, 'Logged out successfully')
  await page.keyboard.press('Escape')
  await page.focus('#login-button')
  await page.keyboard.press('Enter')
  check(await page.evaluate(() => document.getElementById('login-dialog').contains(document.activeElement)), 'focus not in the login dialog')
  await page.keyboard.press('Tab')
  check(await page.evaluate(() => document.getElementById('login-dialog').contains(document.activeElement)), 'focus left the open dialog')
  await page.keyboard.press('Escape')
  check(!(await page.evaluate(() => document.getElementById('login-dialog').open)), 'Escape did not close the dialog')
  noProblems(page, 'pages at 375 px')
}

async function adminScenario (browser) {
  // A logged-in non-admin sees only the overlay.
  const outsider = await openPage(browser, 'other', { allow: ['/api/admin/stats'] })
  await outsider.goto(base + '/admin')
  await outsider.click('#admin-login')
  await outsider.waitForResponse(r => r.url().endsWith('/api/admin/stats'))
  await outsider.waitForTimeout(300)
  check(await outsider.locator('#login-overlay').isVisible(), 'overlay hidden for a non-admin')
  check(await outsider.locator('#dashboard').isHidden(), 'dashboard shown to a non-admin')
  await shot(outsider, 'admin-overlay')
  noProblems(outsider, 'admin page, non-admin')
  await outsider.context().close()

  // The user with the markup profile name exists and owns a file.
  const userToken = await apiLogin('user')
  await apiUpload(userToken, 'report.txt', 'x'.repeat(3000), 'text/plain')

  const page = await openPage(browser, 'admin')
  await page.goto(base + '/')
  await login(page)
  await page.locator('#nav-admin').waitFor()
  await page.goto(base + '/admin')
  // A session from the main page opens the dashboard at once; without one the page asks.
  await page.locator('#dashboard:visible, #admin-login:visible').first().waitFor()
  if (await page.locator('#admin-login').isVisible()) await page.click('#admin-login')
  await page.locator('#dashboard').waitFor()
  await page.locator('#admin-status', { hasText: 'Root Admin' }).waitFor({ timeout: 15000 })
  await page.locator('#stat-files', { hasText: /^[1-9]/ }).waitFor()
  check(/^[1-9]/.test(await page.textContent('#stat-users')), 'no users counted')
  await page.locator('#recent-rows tr', { hasText: 'report.txt' }).waitFor()
  await shot(page, 'admin-overview')

  await page.click('.tabs button[data-section="users"]')
  const row = page.locator('#user-rows tr[data-pubkey="' + pub('user') + '"]')
  await row.locator('td', { hasText: profiles.user.display_name }).waitFor({ timeout: 15000 })
  await row.getByRole('button', { name: 'Ban' }).click()
  await page.fill('#ban-reason', 'testing the ban')
  await page.click('#ban-confirm')
  await toast(page, 'User banned successfully')
  await row.locator('.badge', { hasText: 'Banned' }).waitFor()
  page.promptAnswer = 'done testing'
  await row.getByRole('button', { name: 'Unban' }).click()
  await toast(page, 'User unbanned successfully')
  await row.locator('.badge', { hasText: 'Active' }).waitFor()
  await shot(page, 'admin-users')

  await page.click('.tabs button[data-section="cleanup"]')
  await page.selectOption('#cleanup-op', 'orphaned_chunks')
  await page.click('#cleanup-run')
  await toast(page, 'Cleanup completed successfully')
  await page.locator('#cleanup-result').waitFor()
  check(/^\d+$/.test(await page.textContent('#cleanup-result-count')), 'no deleted count shown')
  await shot(page, 'admin-cleanup')

  await page.click('.tabs button[data-section="logs"]')
  await page.locator('#log-rows tr', { hasText: 'ban' }).first().waitFor()
  check(!(await pwned(page)), 'markup from a profile ran')
  noProblems(page, 'admin dashboard')
  return { ok: true }
}

// Another port of the gateway's host is the same site: the browser sends the administrator's
// SameSite=Strict cookie along with requests from its pages. Neither an HTML blob on the Blossom
// port nor a page of another server on the host may act with it.
async function crossSiteScenario (browser) {
  const victim = 'other'
  await apiLogin(victim)
  const banURL = base + '/api/admin/users/' + pub(victim) + '/ban'
  const hits = []
  let attackPage = ''
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/hit/')) {
      hits.push(req.url)
      res.end()
      return
    }
    res.writeHead(200, { 'Content-Type': 'text/html' })
    res.end(attackPage)
  })
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve))
  const attacker = 'http://127.0.0.1:' + server.address().port
  try {
    attackPage = '<!doctype html><html><body>' +
      '<form id="f" method="POST" action="' + banURL + '" enctype="text/plain">' +
      '<input name=\'{"reason":"csrf","x":"\' value=\'"}\'></form>' +
      '<script>new Image().src = "' + attacker + '/hit/ran";' +
      'fetch("' + banURL + '", { method: "POST", credentials: "include", mode: "no-cors", ' +
      'headers: { "Content-Type": "text/plain" }, body: \'{"reason":"fetch"}\' })' +
      '.finally(() => document.getElementById("f").submit())</script></body></html>'

    // The attack as a blob on the Blossom port, uploaded by an ordinary user.
    const bytes = Buffer.from(attackPage)
    const sha = crypto.createHash('sha256').update(bytes).digest('hex')
    const now = Math.floor(Date.now() / 1000)
    const auth = finalizeEvent({
      kind: 24242, created_at: now, content: 'Upload page',
      tags: [['t', 'upload'], ['x', sha], ['expiration', String(now + 600)]],
    }, keys.user)
    const put = await fetch(opt.blossom + '/upload', {
      method: 'PUT', body: bytes,
      headers: { Authorization: 'Nostr ' + Buffer.from(JSON.stringify(auth)).toString('base64'), 'Content-Type': 'text/html' },
    })
    check(put.status === 201 || put.status === 200, 'Blossom upload failed: ' + put.status + ' ' + await put.text())
    const blobURL = opt.blossom + '/' + sha
    const served = await fetch(blobURL)
    check(served.headers.get('content-security-policy') === "sandbox; default-src 'none'", 'blob without the sandbox policy')
    check(served.headers.get('x-content-type-options') === 'nosniff', 'blob without nosniff')
    check(/^attachment/.test(served.headers.get('content-disposition') || ''), 'HTML blob not an attachment')

    const page = await openPage(browser, 'admin', { allow: ['/api/admin/users/'] })
    await page.goto(base + '/')
    await login(page)
    const cookies = await page.context().cookies(base)
    check(cookies.some(c => c.name === 'session_token' && c.sameSite === 'Strict'), 'no SameSite=Strict session cookie')

    // Opening the blob's link downloads it; nothing in it runs.
    const download = page.waitForEvent('download', { timeout: 10000 })
    await page.goto(blobURL).catch(() => {})
    check(await download.then(() => true, () => false), 'the HTML blob was shown instead of downloaded')
    await page.waitForTimeout(500)
    check(hits.length === 0, 'the blob ran: ' + hits.join(' '))

    // The same page served inline by another server on the host runs, and its form and fetch
    // reach the gateway with the cookie: the gateway refuses them by their Origin.
    const sent = []
    page.on('request', async r => {
      if (r.url() === banURL) sent.push({ type: r.resourceType(), headers: await r.allHeaders() })
    })
    const refused = page.waitForResponse(r => r.url() === banURL && r.request().resourceType() === 'document', { timeout: 10000 })
    await page.goto(attacker + '/')
    const answer = await refused
    check(hits.includes('/hit/ran'), 'the foreign page did not run')
    check(answer.status() === 403, 'a foreign-Origin form POST got ' + answer.status())
    check(/Cross-site request refused/.test(await answer.text()), 'no cross-site refusal in the answer')
    const form = sent.find(s => s.type === 'document')
    check(form && /session_token=/.test(form.headers.cookie || ''), 'the form POST went without the cookie, so it proves nothing')
    check(form.headers.origin === attacker, 'the form POST named origin ' + (form && form.headers.origin))

    // Nothing was banned: the victim still logs in, and the admin's own session still works.
    await apiLogin(victim)
    await page.goto(base + '/admin')
    await page.locator('#dashboard').waitFor({ timeout: 15000 })
    return { ok: true }
  } finally {
    server.close()
  }
}

const scenarios = { main: mainScenario, player: playerScenario, layout: layoutScenario, admin: adminScenario, crosssite: crossSiteScenario }

let result
const browser = await chromium.launch({
  executablePath: opt.chromium,
  headless: true,
  args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
})
try {
  await publishProfiles()
  result = (await scenarios[scenario](browser)) || { ok: true }
} catch (e) {
  result = { ok: false, error: e instanceof Failure ? e.message : String(e.stack || e) }
  if (lastPage) await shot(lastPage, 'failed-' + scenario).catch(() => {})
} finally {
  await browser.close()
}
process.stdout.write(JSON.stringify(result) + '\n')
