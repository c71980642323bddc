// Prints what parse-torrent reads from a .torrent file (argv[2]) and a magnet link (argv[3]).
import { readFileSync } from 'node:fs'
import parseTorrent from 'parse-torrent'

const t = await parseTorrent(readFileSync(process.argv[2]))
const out = {
  infoHash: t.infoHash,
  name: t.name,
  length: t.length,
  pieceLength: t.pieceLength,
  lastPieceLength: t.lastPieceLength,
  pieces: t.pieces,
  urlList: t.urlList,
  announce: t.announce
}
if (process.argv[3]) {
  const m = await parseTorrent(process.argv[3])
  out.magnet = { infoHash: m.infoHash, name: m.name, announce: m.announce, urlList: m.urlList }
}
process.stdout.write(JSON.stringify(out) + '\n')
