// Loaded with `node --import`: node has no WebRTC, and the native one WebTorrent's packages
// bring is not built here (packages install without their build scripts). Tracker clients
// that make no offers need none, so its module is replaced by empty exports.
import { createRequire, register } from 'node:module'

const stub = 'export const RTCPeerConnection = undefined, RTCSessionDescription = undefined, RTCIceCandidate = undefined; export default {}'
const hooks = `export async function resolve (specifier, context, next) {
  if (specifier === 'webrtc-polyfill') return { url: 'data:text/javascript,' + encodeURIComponent(${JSON.stringify(stub)}), shortCircuit: true }
  return next(specifier, context)
}`
register('data:text/javascript,' + encodeURIComponent(hooks))

// The native file-system extensions random-access-file tries (it goes on without them) are
// not built either, and loading the unbuilt addon crashes node: the require fails instead.
const Module = createRequire(import.meta.url)('module')
const load = Module._load
Module._load = function (request, ...rest) {
  if (request === 'fs-native-extensions') throw new Error('fs-native-extensions is not built here')
  return load.call(this, request, ...rest)
}
