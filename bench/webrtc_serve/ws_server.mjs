// A minimal WebSocket server (RFC 6455) for the benchmark's signalling side. ws@8 unmasks and
// concatenates every binary frame in JavaScript, which costs more per MiB than the helper spends
// serving it; this one parses frames where they lie in the socket's buffers and unmasks only text
// frames and the first bytes of a binary frame (plus the whole frame when asked), so that the
// fallback's figure is the helper's rather than the receiver's.
//
//   listen(onConnection) -> {port, close()}; onConnection(conn, url) with
//   conn.sendText(str), conn.onText = (str) => {}, conn.onBinary = (frame) => {},
//   conn.throttle(bps): from now on read the socket at about bps bytes per second (0: at once),
//   frame = {length, head: Buffer (the first HEAD unmasked bytes), whole(): Buffer (all of it, unmasked)}
import crypto from 'node:crypto';
import http from 'node:http';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';  // RFC 6455 section 1.3
const HEAD = 512;

function unmask(buf, mask, offset) {
  for (let i = 0; i < buf.length; i++) buf[i] ^= mask[(offset + i) & 3];
  return buf;
}

class Conn {
  constructor(socket) {
    this.socket = socket;
    this.onText = () => {};
    this.onBinary = () => {};
    this.chunks = [];  // unread socket buffers
    this.avail = 0;
    this.frame = null;  // the frame whose payload is being read
    this.message = null;  // a fragmented message being assembled: {opcode, slices, length, mask offsets}
    this.bps = 0;
    socket.setNoDelay(true);
    // A slow reader: each piece read pauses the socket for as long as the rate gives it, and TCP
    // holds the rest back in the sender's buffers.
    socket.on('data', (d) => {
      this.chunks.push(d);
      this.avail += d.length;
      if (this.bps > 0) {
        socket.pause();
        setTimeout(() => { if (this.bps > 0) socket.resume(); }, (d.length * 1000) / this.bps);
      }
      this.parse();
    });
    socket.on('error', () => {});
  }

  take(n) {  // n bytes off the front, as slices of the socket buffers (no copy)
    const out = [];
    while (n > 0) {
      const c = this.chunks[0];
      if (c.length <= n) { out.push(c); this.chunks.shift(); n -= c.length; this.avail -= c.length; }
      else { out.push(c.subarray(0, n)); this.chunks[0] = c.subarray(n); this.avail -= n; n = 0; }
    }
    return out;
  }

  peek(n) { return Buffer.concat(this.chunks.slice(0, n), Math.min(this.avail, n)); }

  parse() {
    for (;;) {
      if (!this.frame) {
        if (this.avail < 2) return;
        const h = this.peek(14);
        const fin = (h[0] & 0x80) !== 0, opcode = h[0] & 0x0f, masked = (h[1] & 0x80) !== 0;
        let len = h[1] & 0x7f, at = 2;
        if (len === 126) { if (this.avail < 4) return; len = h.readUInt16BE(2); at = 4; }
        else if (len === 127) { if (this.avail < 10) return; len = Number(h.readBigUInt64BE(2)); at = 10; }
        if (masked) { if (this.avail < at + 4) return; }
        const mask = masked ? Buffer.from(h.subarray(at, at + 4)) : Buffer.alloc(4);
        this.take(at + (masked ? 4 : 0));
        this.frame = { fin, opcode, len, mask }; this.headerAt = performance.now();
      }
      const f = this.frame;
      if (this.avail < f.len) return;
      const slices = this.take(f.len);
      this.frame = null;
      if (f.opcode >= 8) { this.control(f, slices); continue; }
      const m = f.opcode === 0 && this.message ? this.message : { opcode: f.opcode, parts: [], length: 0 };
      m.parts.push({ slices, mask: f.mask });
      m.length += f.len;
      if (!f.fin) { this.message = m; continue; }
      this.message = null;
      this.deliver(m);
    }
  }

  deliver(m) {
    // Unmasked copies of the payload: the first `limit` bytes, or all of it.
    const copy = (limit) => {
      const out = Buffer.allocUnsafe(Math.min(limit, m.length));
      let at = 0;
      for (const { slices, mask } of m.parts) {
        let off = 0;
        for (const s of slices) {
          if (at >= out.length) return out;
          const n = Math.min(s.length, out.length - at);
          s.copy(out, at, 0, n);
          unmask(out.subarray(at, at + n), mask, off);
          at += n; off += s.length;
        }
      }
      return out;
    };
    if (m.opcode === 1) this.onText(copy(Infinity).toString('utf8'));
    else if (m.opcode === 2) this.onBinary({ length: m.length, head: copy(HEAD), whole: () => copy(Infinity) });
  }

  control(f, slices) {
    const payload = unmask(Buffer.concat(slices), f.mask, 0);
    if (f.opcode === 9) this.send(0xa, payload);  // ping: pong
    else if (f.opcode === 8) { this.send(0x8, payload.subarray(0, 2)); this.socket.end(); }
  }

  send(opcode, payload) {
    const n = payload.length;
    const head = n < 126 ? Buffer.from([0x80 | opcode, n])
      : n < 65536 ? Buffer.from([0x80 | opcode, 126, n >> 8, n & 0xff])
        : (() => { const b = Buffer.alloc(10); b[0] = 0x80 | opcode; b[1] = 127; b.writeBigUInt64BE(BigInt(n), 2); return b; })();
    if (!this.socket.destroyed) this.socket.write(Buffer.concat([head, payload]));
  }

  sendText(text) { this.send(0x1, Buffer.from(text, 'utf8')); }

  throttle(bps) {
    this.bps = bps;
    if (bps === 0) this.socket.resume();
  }
}

export async function listen(onConnection) {
  const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'];
    if (!key) return socket.destroy();
    const accept = crypto.createHash('sha1').update(key + GUID).digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    onConnection(new Conn(socket), req.url);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => server.close() };
}
