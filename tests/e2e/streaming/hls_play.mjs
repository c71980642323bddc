// Plays an HLS playlist with hls.js in headless Chromium and prints, as one JSON line, the
// hls.js events the page saw: {"manifestParsed":bool,"fragLoaded":n,"errors":[...],"failed":[...]}.
// Usage: node hls_play.mjs <playlist URL> [timeout ms]
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const [playlist, timeoutArg] = process.argv.slice(2);
const timeout = Number(timeoutArg || 20000);
const here = dirname(fileURLToPath(import.meta.url));
const hlsJs = readFileSync(join(here, '..', 'node_modules', 'hls.js', 'dist', 'hls.min.js'));

// The page and hls.js come from an origin of their own (answered here, never reached), so the
// gateway is reached cross-origin as a player page on another site would reach it.
const origin = 'http://localhost:9';
const page_html = `<!doctype html><html><body><video id="v" muted></video>
<script src="${origin}/hls.min.js"></script>
<script>
window.report = { manifestParsed: false, fragLoaded: 0, errors: [], supported: Hls.isSupported() };
const hls = new Hls({ debug: false });
hls.on(Hls.Events.MANIFEST_PARSED, () => { window.report.manifestParsed = true; });
hls.on(Hls.Events.FRAG_LOADED, () => { window.report.fragLoaded++; });
hls.on(Hls.Events.ERROR, (_e, d) => { window.report.errors.push(d.type + ':' + d.details + (d.fatal ? ':fatal' : '') + (d.response ? ':' + d.response.code + ' ' + d.response.text : '')); });
hls.loadSource(${JSON.stringify(playlist)});
hls.attachMedia(document.getElementById('v'));
</script></body></html>`;

// The page is answered by this script rather than a server, so Chromium cannot tell it is
// local and would refuse its requests to the loopback gateway.
const args = ['--disable-features=LocalNetworkAccessChecks'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
try {
    const page = await browser.newPage();
    const failed = [];
    page.on('requestfailed', (r) => failed.push(r.url() + ' ' + (r.failure() ? r.failure().errorText : '')));
    await page.route(`${origin}/**`, (route) => {
        const url = route.request().url();
        if (url.endsWith('/hls.min.js')) return route.fulfill({ body: hlsJs, contentType: 'text/javascript' });
        return route.fulfill({ body: page_html, contentType: 'text/html' });
    });
    await page.goto(`${origin}/index.html`);
    const end = Date.now() + timeout;
    let report;
    for (;;) {
        report = await page.evaluate(() => window.report);
        if ((report.manifestParsed && report.fragLoaded > 0) || Date.now() > end) break;
        await new Promise((r) => setTimeout(r, 100));
    }
    console.log(JSON.stringify({ ...report, failed }));
} finally {
    await browser.close();
}
