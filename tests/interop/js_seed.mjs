// A seed for the chunk protocol /kevantor/model-chunk/1.0 built on js-libp2p over QUIC, for the
// end-to-end tests of `download` against an independent peer.
//
//   node --import ./polyfill.mjs js_seed.mjs RELEASE_ID CHUNK_DIR
//
// It serves the chunks of one release from CHUNK_DIR/<index> (files named by the decimal index).
// Each request is read to the end of its stream ({"release_id": text, "index": number}) and answered
// with {"ok":true,"data":[bytes...],"error":""}, or {"ok":false,"data":[],"error":"..."} for a
// request it cannot serve; then the stream is closed.
//
// Standard output, one JSON object per line:
//   {"event":"ready","peer":"<base58 peer id>","addrs":["/ip4/127.0.0.1/udp/N/quic-v1", ...]}
//   {"event":"request","text":"<request as received>","ok":true|false}   for every request
// It runs until its standard input closes (or it is signalled).
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { quic } from '@chainsafe/libp2p-quic'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { createLibp2p } from 'libp2p'

const PROTOCOL = '/kevantor/model-chunk/1.0'
const MAX_REQUEST = 1 << 20

const [releaseId, chunkDir] = process.argv.slice(2)
if (releaseId === undefined || chunkDir === undefined) {
  process.stderr.write('usage: js_seed.mjs RELEASE_ID CHUNK_DIR\n')
  process.exit(2)
}

function emit (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

async function readAll (source) {
  const parts = []
  let n = 0
  for await (const c of source) {
    const b = Buffer.from(c.subarray())
    n += b.length
    if (n > MAX_REQUEST) throw new Error('request too long')
    parts.push(b)
  }
  return Buffer.concat(parts)
}

function refusal (error) {
  return { ok: false, data: [], error }
}

// The answer object for one request text.
async function answer (text) {
  let req
  try {
    req = JSON.parse(text)
  } catch {
    return refusal('js seed: request is not JSON')
  }
  if (req === null || typeof req !== 'object' || typeof req.release_id !== 'string') {
    return refusal('js seed: request without release_id')
  }
  if (req.release_id !== releaseId) return refusal('js seed: unknown release')
  // Only a plain non-negative integer names a file: nothing from the peer reaches the path otherwise.
  if (!Number.isSafeInteger(req.index) || req.index < 0) return refusal('js seed: bad index')
  let bytes
  try {
    bytes = await readFile(join(chunkDir, String(req.index)))
  } catch {
    return refusal('js seed: chunk not held')
  }
  return { ok: true, data: Array.from(bytes), error: '' }
}

const node = await createLibp2p({
  privateKey: await generateKeyPair('Ed25519'),
  addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
  transports: [quic()]
})

await node.handle(PROTOCOL, async ({ stream }) => {
  try {
    const text = (await readAll(stream.source)).toString('utf8')
    const resp = await answer(text)
    emit({ event: 'request', text, ok: resp.ok })
    await stream.sink([Buffer.from(JSON.stringify(resp))])
  } catch (err) {
    stream.abort(err)
  }
})

const addrs = node.getMultiaddrs()
  .map(a => a.toString().split('/p2p/')[0])
  .filter(a => a.endsWith('/quic-v1'))
emit({ event: 'ready', peer: node.peerId.toString(), addrs })

async function stop () {
  try {
    await node.stop()
  } finally {
    process.exit(0)
  }
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
process.stdin.on('end', stop)
process.stdin.resume()
