// An independent peer for the chunk protocol /kevantor/model-chunk/1.0 (js-libp2p over QUIC), driven
// over stdin/stdout by the chunk node's interop tests: one JSON command per input line, one JSON
// reply per output line. The first line written is {"event":"ready","peer":...,"addrs":[...]}.
//
// As a seed it reads each request to the end of its stream, records the raw bytes, and writes the
// answer the test set for the request's release id (any text, so that refusals and malformed
// answers can be tried), then closes. As a requester it sends any bytes to a node and returns the
// raw answer. Message texts travel hex-encoded so that every byte arrives unchanged.
import { createHash } from 'node:crypto'
import { createInterface } from 'node:readline'
import { quic } from '@chainsafe/libp2p-quic'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const PROTOCOL = '/kevantor/model-chunk/1.0'
const INLINE_LIMIT = 64 * 1024

// Byte i of a generated chunk; the C++ side computes the same pattern.
function pattern (n) {
  const b = Buffer.alloc(n)
  for (let i = 0; i < n; i++) b[i] = (i * 7 + (i >>> 12)) & 0xff
  return b
}

async function readAll (source) {
  const chunks = []
  for await (const c of source) chunks.push(Buffer.from(c.subarray()))
  return Buffer.concat(chunks)
}

function sha256 (b) {
  return createHash('sha256').update(b).digest('hex')
}

// release id -> Buffer with the whole answer text
const answers = new Map()
// raw request bodies, in arrival order
const received = []

function defaultAnswer () {
  return Buffer.from(JSON.stringify({ ok: false, data: [], error: 'js seed: no answer set' }))
}

const node = await createLibp2p({
  privateKey: await generateKeyPair('Ed25519'),
  addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
  transports: [quic()],
  services: { ping: ping() }
})

await node.handle(PROTOCOL, async ({ stream }) => {
  try {
    const req = await readAll(stream.source)
    received.push(req)
    let releaseId
    try {
      releaseId = JSON.parse(req.toString('utf8')).release_id
    } catch {
      releaseId = undefined
    }
    const resp = answers.get(releaseId) ?? defaultAnswer()
    await stream.sink([resp])
  } catch (err) {
    stream.abort(err)
  }
})

function reply (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

async function run (cmd) {
  switch (cmd.cmd) {
    case 'answer': {
      // The answer for one release id: a given text, or a delivery of N pattern bytes written the
      // way JSON.stringify writes it.
      let text
      if (cmd.pattern !== undefined) {
        text = Buffer.from(JSON.stringify({ ok: true, data: Array.from(pattern(cmd.pattern)), error: '' }))
      } else {
        text = Buffer.from(cmd.text_hex, 'hex')
      }
      answers.set(cmd.release_id, text)
      return { ok: true, size: text.length }
    }
    case 'received':
      return { ok: true, requests: received.map(r => r.toString('hex')) }
    case 'request': {
      const stream = await node.dialProtocol(multiaddr(cmd.addr), cmd.protocol ?? PROTOCOL,
        { negotiateFully: cmd.negotiateFully ?? true })
      await stream.sink([Buffer.from(cmd.body_hex ?? '', 'hex')])
      const resp = await readAll(stream.source)
      return {
        ok: true,
        size: resp.length,
        sha256: sha256(resp),
        body_hex: resp.length <= INLINE_LIMIT ? resp.toString('hex') : ''
      }
    }
    case 'connections':
      return { ok: true, peers: node.getConnections().map(c => c.remotePeer.toString()) }
    case 'quit':
      await node.stop()
      reply({ ok: true })
      process.exit(0)
      break
    default:
      throw new Error('unknown command ' + cmd.cmd)
  }
}

reply({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

const lines = createInterface({ input: process.stdin })
for await (const line of lines) {
  if (!line.trim()) continue
  try {
    const cmd = JSON.parse(line)
    const timeout = AbortSignal.timeout(cmd.timeout ?? 20000)
    const result = await Promise.race([run(cmd), new Promise((resolve, reject) => {
      timeout.addEventListener('abort', () => reject(new Error('timed out')))
    })])
    reply(result)
  } catch (err) {
    reply({ ok: false, error: String(err?.message ?? err) })
  }
}
await node.stop()
process.exit(0)
