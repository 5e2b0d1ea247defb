// A ws@8 server for the WebSocket client's tests, on 127.0.0.1: one plain listener and one TLS
// listener (a CA and a certificate for "localhost" made with openssl in a temporary directory).
//
//   node ws_server.mjs <node_modules directory>
//
// Prints one line {"ws": port, "wss": port, "ca": "<CA file>"} and serves until stdin ends.
//
// Upgrade paths: /refuse403 (403, body "no"), /refuse599 (599, no body), /refuse-bytes (400, a body
// that is not UTF-8), /bad-accept (101 with a wrong Sec-WebSocket-Accept); /hello... greets with
// "url:<target> host:<Host header>"; /quiet answers pings (as ws does by itself) and sends nothing
// else; anything else is an echo connection. Raw upgrades, answered by hand and then never read:
// /no-read (the TCP window fills up once the client sends enough), /half-frame (sends the first
// 12 bytes of a 100-byte text frame, then nothing more).
//
// Text commands on a connection: "ping-me:P" / "pong-me:P" send a ping / an unsolicited pong,
// "close-me[:CODE:REASON]" closes, "drop" resets the TCP connection, "big:N" sends N bytes 0x07
// as one binary message, "later:MS:TEXT" sends TEXT after MS ms, "flood:N" sends N texts,
// "clients" answers "clients:<open connections>". Any other text or binary message is echoed.
// Received pings and pongs are reported as "got-ping:P" / "got-pong:P".
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(join(process.argv[2], 'noop.js'));
const { WebSocketServer } = require('ws');

const dir = mkdtempSync(join(tmpdir(), 'kv-ws-test-'));
const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'ca.key',
  '-out', 'ca.pem', '-days', '2', '-subj', '/CN=kv test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
  '-addext', 'keyUsage=critical,keyCertSign');
openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'server.key',
  '-out', 'server.csr', '-subj', '/CN=localhost');
writeFileSync(join(dir, 'ext.cnf'),
  'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out',
  'server.pem', '-days', '2', '-extfile', 'ext.cnf');

const wss = new WebSocketServer({ noServer: true });

const refusals = {
  '/refuse403': 'HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n' +
    'Connection: close\r\n\r\nno',
  '/refuse599': 'HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n',
  '/bad-accept': 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    'Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n',
};

function onUpgrade(req, socket, head) {
  const path = req.url.split('?')[0];
  if (refusals[path]) {
    socket.end(refusals[path]);
    return;
  }
  if (path === '/refuse-bytes') {
    socket.end(Buffer.concat([Buffer.from('HTTP/1.1 400 Bad Request\r\nContent-Length: 4\r\nConnection: close\r\n\r\n'),
      Buffer.from([0x6e, 0x6f, 0xff, 0x21])]));
    return;
  }
  if (path === '/no-read' || path === '/half-frame') {
    rawUpgrade(req, socket, path === '/half-frame');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    if (path === '/quiet') ws.on('error', () => {});
    else onConnection(ws, req);
  });
}

// The 101 answer (RFC 6455 section 4.2.2), then a socket that is never read again.
function rawUpgrade(req, socket, halfFrame) {
  socket.pause();
  socket.on('error', () => {});
  const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
    .digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  if (halfFrame) socket.write(Buffer.concat([Buffer.from([0x81, 100]), Buffer.alloc(10, 0x61)]));
}

function onConnection(ws, req) {
  if (req.url.startsWith('/hello')) ws.send(`url:${req.url} host:${req.headers.host}`);
  ws.on('ping', (data) => ws.send(`got-ping:${data}`));
  ws.on('pong', (data) => ws.send(`got-pong:${data}`));
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      ws.send(data, { binary: true });
      return;
    }
    const text = data.toString();
    const [cmd, ...rest] = text.split(':');
    const arg = rest.join(':');
    if (cmd === 'ping-me') ws.ping(arg);
    else if (cmd === 'pong-me') ws.pong(arg);
    else if (cmd === 'close-me' && rest.length === 0) ws.close();
    else if (cmd === 'close-me') ws.close(Number(rest[0]), rest.slice(1).join(':'));
    else if (cmd === 'drop') ws.terminate();
    else if (cmd === 'big') ws.send(Buffer.alloc(Number(arg), 7), { binary: true });
    else if (cmd === 'later') setTimeout(() => ws.send(rest.slice(1).join(':')), Number(rest[0]));
    else if (cmd === 'flood') for (let i = 0; i < Number(arg); ++i) ws.send(`flood ${i}`);
    else if (cmd === 'clients') ws.send(`clients:${wss.clients.size}`);
    else ws.send(text);
  });
}

const plain = createHttpServer();
const tls = createHttpsServer({ key: readFileSync(join(dir, 'server.key')), cert: readFileSync(join(dir, 'server.pem')) });
for (const server of [plain, tls]) server.on('upgrade', onUpgrade);
await new Promise((resolve) => plain.listen(0, '127.0.0.1', resolve));
await new Promise((resolve) => tls.listen(0, '127.0.0.1', resolve));
console.log(JSON.stringify({ ws: plain.address().port, wss: tls.address().port, ca: join(dir, 'ca.pem') }));

process.stdin.resume();
process.stdin.on('end', () => {
  rmSync(dir, { recursive: true, force: true });
  process.exit(0);
});
