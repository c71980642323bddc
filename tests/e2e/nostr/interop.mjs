// Cross-checks Quenlow's Nostr code against nostr-tools.
//   node interop.mjs verify FILE   FILE holds a JSON array of events; prints a JSON array of
//                                  {valid, id} with nostr-tools' verdict and its own id.
//   node interop.mjs sign          prints events, keys and a NIP-44 payload made by nostr-tools.
import { readFileSync } from 'node:fs'
import { finalizeEvent, generateSecretKey, getEventHash, getPublicKey, verifyEvent } from 'nostr-tools/pure'
import { npubEncode, nsecEncode } from 'nostr-tools/nip19'
import { getConversationKey, encrypt } from 'nostr-tools/nip44'
const bytesToHex = b => Buffer.from(b).toString('hex')

const [, , cmd, file] = process.argv

if (cmd === 'verify') {
  const events = JSON.parse(readFileSync(file, 'utf8'))
  const out = events.map(ev => ({ valid: verifyEvent({ ...ev }), id: getEventHash(ev) }))
  process.stdout.write(JSON.stringify(out))
} else if (cmd === 'sign') {
  const sk = generateSecretKey()
  const tricky = 'quote " backslash \\ nl \n tab \t cr \r bs \b ff \f nul \u0000 us \u001f del \u007f <>& é 日本 🎉 \u2028'
  const templates = [
    { kind: 1, created_at: 1700000000, tags: [], content: 'hello' },
    { kind: 27235, created_at: Math.floor(Date.now() / 1000), tags: [['challenge', 'abc'], ['u', 'https://x/?a=1&b=<2>']], content: tricky },
    { kind: 2003, created_at: 1, tags: [['t', 'torrent'], ['title', tricky], ['empty']], content: '' },
  ]
  const events = templates.map(t => finalizeEvent(t, sk))
  const other = generateSecretKey()
  const conv = getConversationKey(other, getPublicKey(sk))
  const plaintext = JSON.stringify({ id: 'req1', result: 'ack', note: tricky })
  process.stdout.write(JSON.stringify({
    secret: bytesToHex(sk),
    pubkey: getPublicKey(sk),
    npub: npubEncode(getPublicKey(sk)),
    nsec: nsecEncode(sk),
    events,
    nip44: { sender_pubkey: getPublicKey(other), conversation_key: bytesToHex(conv), payload: encrypt(plaintext, conv), plaintext },
  }))
} else {
  process.stderr.write('usage: interop.mjs verify FILE | sign\n')
  process.exit(2)
}
