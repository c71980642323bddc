// WebTorrent in node over TCP alone: given a magnet without web seeds and the gateway's peer
// address, it fetches the metadata and the file from that one peer.
// usage: node --import ./webtorrent/no_webrtc.mjs peer_wire.mjs MAGNET DIR HOST:PORT TIMEOUT_MS
// Prints one JSON line: {"ok":true,"downloaded":<bytes>,"name":...} or {"ok":false,"error":...}.
import WebTorrent from 'webtorrent'

const [magnet, dir, peer, timeout] = process.argv.slice(2)
const client = new WebTorrent({ dht: false, lsd: false, tracker: false, utp: false, webSeeds: false, natUpnp: false, natPmp: false })
const finish = (result, code) => {
  console.log(JSON.stringify(result))
  client.destroy(() => process.exit(code))
  setTimeout(() => process.exit(code), 2000).unref()
}
client.on('error', (err) => finish({ ok: false, error: String(err) }, 1))
const torrent = client.add(magnet, { path: dir, announce: [], urlList: [] })
torrent.on('error', (err) => finish({ ok: false, error: String(err) }, 1))
torrent.on('infoHash', () => torrent.addPeer(peer))
torrent.on('done', () => finish({ ok: true, downloaded: torrent.downloaded, name: torrent.name, webSeeds: torrent.urlList.length }, 0))
setTimeout(() => finish({ ok: false, error: 'timed out', progress: torrent.progress, peers: torrent.numPeers }, 1), Number(timeout))
