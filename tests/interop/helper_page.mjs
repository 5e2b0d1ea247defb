// A web page that talks to the `webrtc` helper the way a browser page does: headless Chromium
// (playwright-core, /usr/bin/chromium), the signalling WebSocket and the peer connection both opened
// inside the page. Driven one JSON line at a time over stdin/stdout:
//
//   node helper_page.mjs
//
// Commands (stdin):
//   {"op":"join","url","helper","me","room","config"}  open the signalling socket ("?room&device&role=
//       fetcher"), send "join", create the channel "kevantor-chunks" and the offer, send it to the
//       helper; trickle our candidates, apply the helper's answer and candidates. `config` is the
//       RTCConfiguration (iceServers, iceTransportPolicy).
//   {"op":"send","texts":[...]}  send each text on the channel, in order
//   {"op":"stats"}               the selected candidate pair's local and remote candidate types
//   {"op":"quit"}
// Events (stdout): ready, signal {msg} (every signalling message that reached the page), candidate
// {candidate} (one of ours, as sent), open {label}, msg {text} (every channel message), stats
// {local, remote, protocol}, error {message}, closed.
import readline from 'node:readline';
import { openLoopbackPage } from './chromium_page.mjs';
import { scaled } from './test_scale.mjs';

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// Runs inside the page.
function pageLogic(emit) {
  let ws = null, pc = null, dc = null;
  const state = { remoteSet: false, held: [] };
  async function join(cmd) {
    ws = new WebSocket(`${cmd.url}?room=${encodeURIComponent(cmd.room)}&device=${encodeURIComponent(cmd.me)}&role=fetcher`);
    const signal = (o) => ws.send(JSON.stringify(o));
    ws.onmessage = async (e) => {
      let msg;
      try { msg = JSON.parse(e.data); } catch { return; }
      emit({ ev: 'signal', msg });
      try {
        if (msg.type === 'answer' && msg.from === cmd.helper) {
          await pc.setRemoteDescription({ type: 'answer', sdp: msg.sdp });
          state.remoteSet = true;
          for (const c of state.held.splice(0)) await pc.addIceCandidate(c);
        } else if (msg.type === 'ice' && msg.from === cmd.helper) {
          const c = { candidate: msg.candidate, sdpMid: msg.sdp_mid, sdpMLineIndex: msg.sdp_mline_index };
          if (state.remoteSet) await pc.addIceCandidate(c); else state.held.push(c);
        }
      } catch (err) { emit({ ev: 'error', message: String(err && err.message || err) }); }
    };
    ws.onclose = () => emit({ ev: 'closed' });
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('signalling socket failed')); });
    signal({ type: 'join', room: cmd.room, device_id: cmd.me, role: 'fetcher' });
    pc = new RTCPeerConnection(cmd.config || {});
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      emit({ ev: 'candidate', candidate: e.candidate.candidate });
      signal({ type: 'ice', from: cmd.me, to: cmd.helper, candidate: e.candidate.candidate, sdp_mid: e.candidate.sdpMid,
               sdp_mline_index: e.candidate.sdpMLineIndex, room: cmd.room });
    };
    dc = pc.createDataChannel('kevantor-chunks', { ordered: true });
    dc.onopen = () => emit({ ev: 'open', label: dc.label });
    dc.onmessage = (e) => emit({ ev: 'msg', text: typeof e.data === 'string' ? e.data : new TextDecoder().decode(e.data) });
    await pc.setLocalDescription(await pc.createOffer());
    signal({ type: 'offer', from: cmd.me, to: cmd.helper, sdp: pc.localDescription.sdp, room: cmd.room });
  }
  async function stats() {
    const report = await pc.getStats();
    let pair = null;
    report.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = report.get(s.selectedCandidatePairId); });
    if (!pair) report.forEach((s) => { if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s; });
    if (!pair) return emit({ ev: 'stats', local: null, remote: null });
    const local = report.get(pair.localCandidateId), remote = report.get(pair.remoteCandidateId);
    emit({ ev: 'stats', local: local.candidateType, remote: remote.candidateType, relayProtocol: local.relayProtocol || null,
           bytesReceived: pair.bytesReceived });
  }
  return async function handle(cmd) {
    try {
      if (cmd.op === 'join') await join(cmd);
      else if (cmd.op === 'send') for (const t of cmd.texts) dc.send(t);
      else if (cmd.op === 'stats') await stats();
    } catch (err) {
      emit({ ev: 'error', message: String(err && err.message || err) });
    }
  };
}

const { page, close: shutdown } = await openLoopbackPage('helper page', { prefix: 'kv-helper-page-' });
await page.exposeFunction('__emit', (o) => out(o));
await page.evaluate((src) => {
  const logic = (0, eval)('(' + src + ')');
  window.__handle = logic((o) => window.__emit(o));
}, pageLogic.toString());

out({ ev: 'ready' });
// Bounded: a driver that goes away (stdin closed) or forgets to quit ends the browser in 120 s
// (scaled).
const limit = setTimeout(async () => { out({ ev: 'error', message: 'page driver timed out' }); await shutdown(); process.exit(1); }, scaled(120000));
let queue = Promise.resolve();
const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  if (!line.trim()) continue;
  const cmd = JSON.parse(line);
  if (cmd.op === 'quit') break;
  queue = queue.then(() => page.evaluate((c) => window.__handle(c), cmd)).catch((e) => out({ ev: 'error', message: String(e) }));
}
clearTimeout(limit);
await shutdown();
process.exit(0);
