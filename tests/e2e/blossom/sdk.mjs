// A Blossom client session against a running Quenlow Blossom port, with blossom-client-sdk and
// keys signed by nostr-tools.
//   node sdk.mjs SERVER SECRET_HEX GATEWAY_HASH
// Tries an upload with no signer (refused: the server requires authorization), uploads one blob
// with the client's default flow (it signs when HEAD /upload answers 401) and one with the
// authorization attached up front, checks existence,
// downloads whole and by range, lists and deletes, and fetches GATEWAY_HASH (a file uploaded
// through the gateway). Prints one JSON object of what it saw.
import { createHash, randomBytes } from 'node:crypto'
import { Actions, createDeleteAuth, createUploadAuth } from 'blossom-client-sdk'
import { finalizeEvent, getPublicKey } from 'nostr-tools/pure'

const [, , server, secretHex, gatewayHash] = process.argv
const sk = Uint8Array.from(Buffer.from(secretHex, 'hex'))
const pubkey = getPublicKey(sk)
const signer = async draft => finalizeEvent(draft, sk)
const sha256 = bytes => createHash('sha256').update(bytes).digest('hex')
const { deleteBlob, downloadBlob, hasBlob, listBlobs, uploadBlob } = Actions
const out = {}

try {
  await uploadBlob(server, new Blob([randomBytes(100)]))
  out.unsignedRefused = false
} catch (e) {
  out.unsignedRefused = true
}

const anonBytes = randomBytes(3000)
const anon = await uploadBlob(server, new Blob([anonBytes], { type: 'application/octet-stream' }), {
  onAuth: async (_server, hash) => createUploadAuth(signer, hash),
})
out.anon = { sha256: anon.sha256, expected: sha256(anonBytes), size: anon.size, url: anon.url }

const signedBytes = randomBytes(5000)
const signed = await uploadBlob(server, new Blob([signedBytes], { type: 'image/png' }), {
  auth: true,
  onAuth: async (_server, hash) => createUploadAuth(signer, hash),
})
out.signed = { sha256: signed.sha256, expected: sha256(signedBytes), size: signed.size, type: signed.type, url: signed.url }

out.has = await hasBlob(server, signed.sha256)
out.hasMissing = await hasBlob(server, '0'.repeat(64))

const whole = Buffer.from(await (await downloadBlob(server, signed.sha256)).arrayBuffer())
out.wholeMatches = whole.equals(signedBytes)

const ranged = await fetch(new URL('/' + signed.sha256 + '.png', server), { headers: { Range: 'bytes=100-199' } })
out.range = {
  status: ranged.status,
  contentRange: ranged.headers.get('content-range'),
  matches: Buffer.from(await ranged.arrayBuffer()).equals(signedBytes.subarray(100, 200)),
}

const list = await listBlobs(server, pubkey)
out.listed = list.map(d => d.sha256)

await deleteBlob(server, signed.sha256, { onAuth: async (_server, hash) => createDeleteAuth(signer, hash) })
out.hasAfterDelete = await hasBlob(server, signed.sha256)

if (gatewayHash) {
  const fromGateway = Buffer.from(await (await downloadBlob(server, gatewayHash)).arrayBuffer())
  out.gateway = { sha256: sha256(fromGateway), size: fromGateway.length }
}

process.stdout.write(JSON.stringify(out))
