// Opens the gateway's player page for one video in headless Chromium, plays it muted and
// prints, as one JSON line, what the page did: {"mode":"hls.js"|"hls"|"progressive"|...,
// "currentTime":s, "hlsStatus":text, "hlsRequests":n, "consoleErrors":[...], "violations":[...],
// "failed":[...]}. It stops once currentTime passes the wanted seconds or the timeout ends.
// With "no-native-hls" the browser's own HLS is hidden from the page, as in browsers that
// have none, so the player has to use hls.js.
// Usage: node hls_play.mjs <gateway base URL> <file hash> [seconds to pass] [timeout ms] [no-native-hls]
import { chromium } from 'playwright-core';

const [base, hash, secondsArg, timeoutArg, native] = process.argv.slice(2);
const seconds = Number(secondsArg || 2);
const timeout = Number(timeoutArg || 30000);

const args = [];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
try {
    const page = await browser.newPage();
    const consoleErrors = [];
    const failed = [];
    let hlsRequests = 0;
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
    page.on('pageerror', (e) => consoleErrors.push('page error: ' + e.message));
    page.on('requestfailed', (r) => {
        const why = r.failure() ? r.failure().errorText : '';
        if (why !== 'net::ERR_ABORTED') failed.push(r.url() + ' ' + why);
    });
    page.on('request', (r) => { if (/\/segment\/(init\.mp4|segment_\d+\.m4s)$/.test(r.url())) hlsRequests++; });
    // Every violation of the page's Content-Security-Policy, as the page itself is told of it.
    await page.addInitScript(() => {
        window.__violations = [];
        document.addEventListener('securitypolicyviolation', (e) => {
            window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
        });
    });
    if (native === 'no-native-hls') {
        await page.addInitScript(() => {
            const canPlayType = HTMLMediaElement.prototype.canPlayType;
            HTMLMediaElement.prototype.canPlayType = function (type) {
                return /mpegurl/i.test(type) ? '' : canPlayType.call(this, type);
            };
        });
    }
    await page.goto(`${base}/player.html?hash=${hash}&name=clip.mp4`);
    const end = Date.now() + timeout;
    let state;
    let played = false;
    for (;;) {
        state = await page.evaluate(() => {
            const v = document.getElementById('video');
            return {
                mode: window.player ? window.player.mode : '',
                currentTime: v.currentTime,
                readyState: v.readyState,
                hlsStatus: document.getElementById('hls-status').classList.contains('hidden') ? '' : document.getElementById('hls-status').textContent,
                violations: window.__violations,
            };
        });
        if (!played && state.readyState >= 2) {
            played = true;
            await page.evaluate(() => { const v = document.getElementById('video'); v.muted = true; return v.play().catch(() => {}); });
        }
        if (state.currentTime > seconds || Date.now() > end) break;
        await new Promise((r) => setTimeout(r, 100));
    }
    console.log(JSON.stringify({ ...state, hlsRequests, consoleErrors, failed }));
} finally {
    await browser.close();
}
