// A page-like fetcher for the demo: node-datachannel bound to 127.0.0.1 offers to the helper through
// the signalling server, opens "kevantor-chunks", asks for every chunk of a release in turn
// ("chunk_request") and checks each chunk's size and SHA-256 against the release's manifest.
//
//   node page_fetch.mjs <ws url> <helper id> <manifest.json>
//
// Prints one line per chunk and exits 0 when every chunk matched, 1 on a mismatch, a missing chunk,
// or when 60 s pass without the whole release.
import crypto from 'node:crypto';
import fs from 'node:fs';
import nodeDataChannel from 'node-datachannel';
import WebSocket from 'ws';

const [url, helper, manifestFile] = process.argv.slice(2);
const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
const me = 'demo-page';
const room = 'kevantor';
const fail = (why) => { console.log(`page: ${why}`); process.exit(1); };
setTimeout(() => fail("timed out"), 60000);

const ws = new WebSocket(`${url}?room=${room}&device=${me}&role=fetcher`);
let pc;
ws.on('open', () => {
  ws.send(JSON.stringify({ type: 'join', room, device_id: me, role: 'fetcher' }));
  pc = new nodeDataChannel.PeerConnection(me, { iceServers: [], bindAddress: '127.0.0.1' });
  pc.onLocalDescription((sdp, type) => {
    if (type === 'offer') ws.send(JSON.stringify({ type: 'offer', from: me, to: helper, sdp, room }));
  });
  pc.onLocalCandidate((candidate, mid) =>
    ws.send(JSON.stringify({ type: 'ice', from: me, to: helper, candidate, sdp_mid: mid, sdp_mline_index: 0, room })));
  const dc = pc.createDataChannel('kevantor-chunks');
  dc.onOpen(() => fetchAll(dc));
});
ws.on('message', (data) => {
  let msg;
  try { msg = JSON.parse(data.toString()); } catch { return; }
  if (msg.from !== helper) return;
  if (msg.type === 'answer') pc.setRemoteDescription(msg.sdp, 'answer');
  else if (msg.type === 'ice') pc.addRemoteCandidate(msg.candidate, msg.sdp_mid ?? '0');
});
ws.on('error', (e) => fail(String(e)));

// One chunk at a time: its parts arrive in order, then its end mark.
function fetchAll(dc) {
  const chunks = manifest.chunks;
  let next = 0;
  let parts = [];
  const ask = () => dc.sendMessage(JSON.stringify({ t: 'chunk_request', release_id: manifest.release_id,
                                                    index: chunks[next].index }));
  dc.onMessage((text) => {
    const m = JSON.parse(typeof text === 'string' ? text : Buffer.from(text).toString('utf8'));
    const want = chunks[next];
    if (m.t === 'chunk_part' && m.index === want.index) {
      if (m.part !== parts.length) fail(`chunk ${want.index}: part ${m.part} out of order`);
      parts.push(Buffer.from(m.data_b64, 'base64'));
      return;
    }
    if (m.t !== 'chunk_end' || m.index !== want.index) return;
    if (!m.ok) fail(`chunk ${want.index}: the helper has no such chunk`);
    const data = Buffer.concat(parts);
    const digest = crypto.createHash('sha256').update(data).digest('hex');
    if (data.length !== want.size || digest !== want.sha256) fail(`chunk ${want.index}: digest mismatch`);
    console.log(`page: chunk ${want.index} over the data channel, ${data.length} bytes, sha256 ${digest.slice(0, 16)}… ok`);
    parts = [];
    if (++next < chunks.length) return ask();
    console.log(`page: all ${chunks.length} chunks of ${manifest.release_id} match the manifest`);
    dc.close(); pc.close(); ws.close();
    process.exit(0);
  });
  ask();
}
