// Hands the WebTorrent module to player.js. The page loads the same URL first with its
// integrity hash, so this import resolves to that checked module.
import WebTorrent from '@HASHED:static/webtorrent.min.js@';

window.WebTorrent = WebTorrent;
window.dispatchEvent(new Event('webtorrent-ready'));
