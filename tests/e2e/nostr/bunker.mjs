// A NIP-46 remote signer for tests. Prints "<bunker pubkey> <user pubkey>" once subscribed.
//   node bunker.mjs RELAY_URL [MODE]
// MODE: "normal" answers connect with ack, get_public_key with the user key and sign_event
// by signing the template with the user key; "refuse" answers connect with an error;
// "impostor" first answers connect from a different key, which the client must ignore;
// "wrongkey" signs the challenge event with a key other than the one it reported.
import WebSocket from 'ws'
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure'
import { getConversationKey, encrypt, decrypt } from 'nostr-tools/nip44'

const [, , relayURL, mode = 'normal'] = process.argv
const bunkerSk = generateSecretKey()
const bunkerPk = getPublicKey(bunkerSk)
const userSk = generateSecretKey()
const userPk = getPublicKey(userSk)
const ws = new WebSocket(relayURL)

function reply(clientPk, response, fromSk = bunkerSk) {
  const conv = getConversationKey(fromSk, clientPk)
  const ev = finalizeEvent({ kind: 24133, created_at: Math.floor(Date.now() / 1000), tags: [['p', clientPk]],
    content: encrypt(JSON.stringify(response), conv) }, fromSk)
  ws.send(JSON.stringify(['EVENT', ev]))
}

ws.on('open', () => {
  ws.send(JSON.stringify(['REQ', 'bunker', { kinds: [24133], '#p': [bunkerPk] }]))
})
ws.on('message', data => {
  const msg = JSON.parse(data.toString())
  if (msg[0] === 'EOSE') { process.stdout.write(`${bunkerPk} ${userPk}\n`); return }
  if (msg[0] !== 'EVENT' || msg[1] !== 'bunker') return
  const ev = msg[2]
  let req
  try { req = JSON.parse(decrypt(ev.content, getConversationKey(bunkerSk, ev.pubkey))) } catch { return }
  process.stderr.write(`bunker got ${req.method}\n`)
  if (req.method === 'connect') {
    if (mode === 'refuse') return reply(ev.pubkey, { id: req.id, error: 'no thanks' })
    if (mode === 'impostor') reply(ev.pubkey, { id: req.id, error: 'impostor' }, generateSecretKey())
    if (req.params[0] !== bunkerPk || (process.env.BUNKER_SECRET && req.params[1] !== process.env.BUNKER_SECRET))
      return reply(ev.pubkey, { id: req.id, error: 'bad connect params' })
    reply(ev.pubkey, { id: req.id, result: 'not-ack' }) // ignored by the client
    reply(ev.pubkey, { id: req.id, result: 'ack' })
  } else if (req.method === 'get_public_key') {
    reply(ev.pubkey, { id: req.id, result: userPk })
  } else if (req.method === 'sign_event') {
    const tmpl = JSON.parse(req.params[0])
    const signed = finalizeEvent({ kind: tmpl.kind, created_at: tmpl.created_at, tags: tmpl.tags, content: tmpl.content },
      mode === 'wrongkey' ? generateSecretKey() : userSk)
    reply(ev.pubkey, { id: req.id, result: JSON.stringify(signed) })
  }
})
process.on('SIGTERM', () => process.exit(0))
