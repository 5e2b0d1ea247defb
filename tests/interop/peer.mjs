// An independent libp2p peer (js-libp2p with the QUIC transport) driven over stdin/stdout by the
// interop tests: one JSON command per input line, one JSON reply per output line. The first line
// written is {"event":"ready","peer":...,"addrs":[...]}.
//
// It serves the test protocol /test/echo/1.0 (reads the request to its end; answers "js:" plus the
// request, or N pattern bytes for a request "big:N") and answers pings.
import { createHash } from 'node:crypto'
import { createInterface } from 'node:readline'
import { quic } from '@chainsafe/libp2p-quic'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const PROTOCOL = '/test/echo/1.0'

// Byte i of a "big" body; the C++ side computes the same pattern.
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

const node = await createLibp2p({
  privateKey: await generateKeyPair('Ed25519'),
  addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
  transports: [quic()],
  services: { ping: ping() }
})

await node.handle(PROTOCOL, async ({ stream }) => {
  try {
    const req = await readAll(stream.source)
    const text = req.toString('latin1')
    const resp = text.startsWith('big:') ? pattern(Number(text.slice(4))) : Buffer.concat([Buffer.from('js:'), req])
    await stream.sink([resp])
  } catch (err) {
    stream.abort(err)
  }
})

function reply (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

async function run (cmd) {
  const ma = cmd.addr ? multiaddr(cmd.addr) : undefined
  switch (cmd.cmd) {
    case 'request': {
      const stream = await node.dialProtocol(ma, cmd.protocol ?? PROTOCOL, { negotiateFully: cmd.negotiateFully ?? true })
      await stream.sink([Buffer.from(cmd.data ?? '', 'latin1')])
      const resp = await readAll(stream.source)
      return {
        ok: true,
        size: resp.length,
        sha256: cmd.hash === false ? '' : createHash('sha256').update(resp).digest('hex'),
        text: resp.length <= 1024 ? resp.toString('latin1') : ''
      }
    }
    case 'ping': {
      const rtt = await node.services.ping.ping(ma)
      return { ok: true, rtt }
    }
    case 'dial': {
      const conn = await node.dial(ma)
      return { ok: true, peer: conn.remotePeer.toString() }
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
  let cmd
  try {
    cmd = JSON.parse(line)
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
