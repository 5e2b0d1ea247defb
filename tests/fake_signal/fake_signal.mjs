// A signalling server for the helper's tests, on ws@8: rooms, peer_joined / peer_left, routing by
// "to" and by room, the "subscribed" and "snapshot" notices, and scripted misbehaviour.
//
//   node fake_signal.mjs            listens on 127.0.0.1, a port the kernel picks; prints "LISTENING <port>"
//
// WebSocket clients connect with ?room=..&device=..&role=.. (the device is taken from the query).
// Messages of type "join" put the client into the room and tell the room's other members
// ("peer_joined"); "subscribe" adds rooms and is answered with "subscribed" and "snapshot";
// a message with a non-empty "to" goes to that device only; one with a "room" to that room's
// members; anything else to the members of the sender's join room. A closed client is announced
// with "peer_left". Binary frames are routed by the requester id they carry (0xB1 fallback frames).
//
// HTTP control on the same port (JSON bodies):
//   GET  /__frames          every frame received: [{device, kind: "text"|"binary", text | b64, query}]
//   GET  /__connections     every accepted or refused connection: [{query, refused}]
//   GET  /__count?device=D&type=T&to_prefix=P
//                           {count}: text frames from D whose JSON "type" is T and whose "to" begins
//                           with P (each filter optional), without shipping the frames themselves
//   POST /__script          {refuse: {status, body?} | [{status, body?}, ...], silent: bool, close_after_ms: N,
//                            no_peer_left: bool}
//                           refuse: answer every handshake (one object) or the next ones, one per
//                           handshake (a list), with that status and body;
//                           silent: accept and route nothing to the helper; close_after_ms: send a close
//                           frame to each new connection after that many milliseconds; no_peer_left: a
//                           closed client is not announced (pages that vanish without a word);
//                           throttle_bps: N: from now on the helper's connection is read at about N
//                           bytes per second (a slow uplink)
//   POST /__send            {device, text} or {device, b64}: one frame to that device;
//                           {device, frames: [{text} | {b64}, ...]}: those frames, in order
import http from 'node:http';
import { WebSocketServer } from '../interop/node_modules/ws/wrapper.mjs';

const frames = [];
const counted = [];  // per text frame: its device and the "type" and "to" it names
const connections = [];
const clients = new Map();  // device -> {ws, room, rooms:Set}
let script = {};

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    const reply = (code, obj) => { res.writeHead(code, { 'content-type': 'application/json' }); res.end(JSON.stringify(obj)); };
    if (req.method === 'GET' && req.url === '/__frames') return reply(200, frames);
    if (req.method === 'GET' && req.url === '/__connections') return reply(200, connections);
    if (req.method === 'GET' && req.url.startsWith('/__count')) {
      const q = new URL(req.url, 'http://x').searchParams;
      const device = q.get('device'), type = q.get('type'), prefix = q.get('to_prefix');
      const count = counted.filter((f) => (device === null || f.device === device) &&
        (type === null || f.type === type) &&
        (prefix === null || (typeof f.to === 'string' && f.to.startsWith(prefix)))).length;
      return reply(200, { count });
    }
    if (req.method === 'POST' && req.url === '/__script') { script = JSON.parse(body || '{}'); return reply(200, {}); }
    if (req.method === 'POST' && req.url === '/__send') {
      const m = JSON.parse(body);
      const c = clients.get(m.device);
      if (!c) return reply(404, { error: 'no such device' });
      for (const f of m.frames || [m]) {
        if (f.b64 !== undefined) c.ws.send(Buffer.from(f.b64, 'base64'), { binary: true });
        else c.ws.send(f.text);
      }
      return reply(200, {});
    }
    reply(404, {});
  });
});

const wss = new WebSocketServer({ noServer: true });

server.on('upgrade', (req, socket, head) => {
  const query = req.url.includes('?') ? req.url.slice(req.url.indexOf('?') + 1) : '';
  // One scripted refusal per handshake, in order; then handshakes are accepted again.
  const refuse = Array.isArray(script.refuse) ? script.refuse.shift() : script.refuse;
  if (refuse) {
    connections.push({ query, refused: true });
    const body = refuse.body === undefined ? '' : refuse.body;
    // A raw reply, so that any status code (599 included) and an empty body go out as scripted.
    socket.end(`HTTP/1.1 ${refuse.status} X\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    return;
  }
  connections.push({ query, refused: false });
  wss.handleUpgrade(req, socket, head, (ws) => accept(ws, new URLSearchParams(query)));
});

function send(device, text) {
  const c = clients.get(device);
  if (c && !(script.silent && c.role === 'helper')) c.ws.send(text);
}

function members(room) {
  return [...clients.entries()].filter(([, c]) => c.room === room || c.rooms.has(room)).map(([d]) => d);
}

function accept(ws, params) {
  const device = params.get('device') || '';
  const me = { ws, room: params.get('room') || '', role: params.get('role') || '', rooms: new Set() };
  clients.set(device, me);
  if (script.close_after_ms !== undefined) setTimeout(() => ws.close(1000, 'scripted'), script.close_after_ms);
  // Each piece read pauses the socket for as long as the rate gives it; TCP holds the rest back.
  const sock = ws._socket;
  sock.on('data', (d) => {
    if (!script.throttle_bps || me.role !== 'helper') return;
    sock.pause();
    setTimeout(() => sock.resume(), (d.length * 1000) / script.throttle_bps);
  });
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      frames.push({ device, kind: 'binary', b64: Buffer.from(data).toString('base64') });
      const buf = Buffer.from(data);
      if (buf.length >= 3 && buf[0] === 0xb1) {
        const len = buf.readUInt16BE(1);
        const to = buf.subarray(3, 3 + len).toString('utf8');
        const c = clients.get(to);
        if (c) c.ws.send(buf, { binary: true });
      }
      return;
    }
    const text = data.toString('utf8');
    let msg;
    try { msg = JSON.parse(text); } catch { msg = undefined; }
    // What /__count filters on, read once here.
    const facts = msg && typeof msg === 'object' ? { type: msg.type, to: msg.to } : {};
    frames.push({ device, kind: 'text', text });
    counted.push({ device, ...facts });
    if (msg === undefined) return;
    if (msg.type === 'join') {
      me.room = msg.room;
      for (const d of members(msg.room)) if (d !== device) send(d, JSON.stringify({ type: 'peer_joined', peer_id: device, room: msg.room }));
      return;
    }
    if (msg.type === 'subscribe') {
      for (const r of msg.rooms || []) me.rooms.add(r);
      send(device, JSON.stringify({ type: 'subscribed', rooms: msg.rooms || [] }));
      send(device, JSON.stringify({ type: 'snapshot', rooms: Object.fromEntries((msg.rooms || []).map((r) => [r, members(r)])) }));
      return;
    }
    if (msg.type === 'stats') return;
    if (msg.to) return send(msg.to, text);
    const room = msg.room || me.room;
    for (const d of members(room)) if (d !== device) send(d, text);
  });
  ws.on('close', () => {
    if (clients.get(device) === me) clients.delete(device);
    if (script.no_peer_left) return;
    for (const d of members(me.room)) send(d, JSON.stringify({ type: 'peer_left', peer_id: device, room: me.room }));
  });
  ws.on('error', () => {});
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
