// An independent WebRTC peer for the lib/rtc tests and benchmark, driven one JSON line at a time
// over stdin/stdout:  node rtc_peer.mjs ndc|chromium
//   ndc       node-datachannel (libdatachannel) through its W3C polyfill, bound to 127.0.0.1
//   chromium  /usr/bin/chromium through playwright-core, a fresh profile, the page runs the same logic
// Commands (stdin):
//   {"op":"offer"}                                   create channel "kevantor-chunks" + offer
//   {"op":"description","type":"offer|answer","sdp"} apply a remote description (an offer is answered)
//   {"op":"candidate","candidate","sdpMid","sdpMLineIndex"}
//   {"op":"send_text","text"} {"op":"send_binary","b64"} {"op":"close_channel"}
//   {"op":"close_pc"}         close the whole peer connection (as a closing tab does)
//   {"op":"sink","count":N}   stop echoing; report once N messages arrived
//   {"op":"vanish"}           the peer disappears without closing anything (browser killed)
// Events (stdout): ready, description, candidate, open, closed, state, sink_done, error, vanished,
// pc_closed.
// Every message received on the channel is echoed back unchanged (same type) unless sinking.
import fs from 'node:fs';
import readline from 'node:readline';

const stack = process.argv[2] || 'ndc';
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// The peer's logic, written against the W3C API so that it runs in node and in the page.
function peerLogic(PC, config, emit) {
  let pc = null, dc = null, remoteSet = false, sink = null;
  const pending = [];
  const b64 = (buf) => { let s = ''; const u = new Uint8Array(buf); for (let i = 0; i < u.length; i++) s += String.fromCharCode(u[i]); return btoa(s); };
  const unb64 = (t) => { const s = atob(t); const u = new Uint8Array(s.length); for (let i = 0; i < s.length; i++) u[i] = s.charCodeAt(i); return u; };
  function ensure() {
    if (pc) return pc;
    pc = new PC(config);
    pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) emit({ ev: 'candidate', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex }); };
    pc.onconnectionstatechange = () => emit({ ev: 'state', state: pc.connectionState });
    pc.ondatachannel = (e) => wire(e.channel);
    return pc;
  }
  function wire(ch) {
    dc = ch;
    dc.binaryType = 'arraybuffer';
    let opened = false;
    const open = () => { if (!opened) { opened = true; emit({ ev: 'open', label: dc.label }); } };
    dc.onopen = open;
    dc.onclose = () => emit({ ev: 'closed' });
    dc.onmessage = (e) => {
      if (sink) {
        sink.got++; sink.bytes += typeof e.data === 'string' ? e.data.length : e.data.byteLength;
        if (sink.t0 === undefined) sink.t0 = Date.now();
        if (sink.got === sink.count) emit({ ev: 'sink_done', count: sink.got, bytes: sink.bytes, ms: Date.now() - sink.t0 });
        return;
      }
      try { dc.send(e.data); } catch (err) { emit({ ev: 'error', message: 'echo: ' + err }); }
    };
    if (dc.readyState === 'open') open();
  }
  async function flush() { for (const c of pending.splice(0)) await pc.addIceCandidate(c); }
  return async function handle(cmd) {
    try {
      if (cmd.op === 'offer') {
        ensure();
        wire(pc.createDataChannel('kevantor-chunks', { ordered: true }));
        await pc.setLocalDescription(await pc.createOffer());
        emit({ ev: 'description', type: 'offer', sdp: pc.localDescription.sdp });
      } else if (cmd.op === 'description') {
        ensure();
        await pc.setRemoteDescription({ type: cmd.type, sdp: cmd.sdp });
        remoteSet = true;
        await flush();
        if (cmd.type === 'offer') {
          await pc.setLocalDescription(await pc.createAnswer());
          emit({ ev: 'description', type: 'answer', sdp: pc.localDescription.sdp });
        }
      } else if (cmd.op === 'candidate') {
        ensure();
        const c = { candidate: cmd.candidate, sdpMid: cmd.sdpMid, sdpMLineIndex: cmd.sdpMLineIndex };
        if (remoteSet) await pc.addIceCandidate(c); else pending.push(c);
      } else if (cmd.op === 'send_text') {
        dc.send(cmd.text);
      } else if (cmd.op === 'send_binary') {
        dc.send(unb64(cmd.b64));
      } else if (cmd.op === 'close_channel') {
        dc.close();
      } else if (cmd.op === 'close_pc') {
        pc.close();
        emit({ ev: 'pc_closed' });
      } else if (cmd.op === 'sink') {
        sink = { count: cmd.count, got: 0, bytes: 0 };
        emit({ ev: 'sinking' });
      }
    } catch (err) {
      emit({ ev: 'error', message: String(err && err.message || err) });
    }
  };
}

let handle, cleanup = async () => {}, vanish = async () => {};
if (stack === 'ndc') {
  const { RTCPeerConnection } = await import('node-datachannel/polyfill');
  const { PeerConnection } = await import('node-datachannel');
  // The polyfill's addIceCandidate refuses mids longer than three characters (webrtcbin's is
  // "application0"); hand candidates to libdatachannel directly.
  class Ndc extends RTCPeerConnection {
    constructor(config) {
      const raw = new PeerConnection('kv-rtc-peer', { iceServers: [], bindAddress: '127.0.0.1' });
      super({ ...config, peerConnection: raw });
      this.raw = raw;
    }
    async addIceCandidate(c) { if (c && c.candidate) this.raw.addRemoteCandidate(c.candidate, c.sdpMid ?? '0'); }
  }
  handle = peerLogic(Ndc, { iceServers: [] }, out);
  vanish = async () => { out({ ev: 'vanished' }); process.exit(0); };
} else {
  const { openLoopbackPage } = await import('./chromium_page.mjs');
  const { page, close } = await openLoopbackPage('rtc peer', { prefix: 'kv-rtc-chromium-' });
  await page.exposeFunction('__emit', (o) => out(o));
  await page.evaluate((src) => {
    const logic = (0, eval)('(' + src + ')');
    window.__handle = logic(RTCPeerConnection, { iceServers: [] }, (o) => window.__emit(o));
  }, peerLogic.toString());
  let queue = Promise.resolve();
  handle = (cmd) => { queue = queue.then(() => page.evaluate((c) => window.__handle(c), cmd)).catch((e) => out({ ev: 'error', message: String(e) })); return queue; };
  const browserPids = () => {
    // The browser's processes are this script's children (playwright starts chromium directly).
    const pids = [];
    for (const d of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(d)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
        const ppid = +stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
        if (ppid === process.pid) pids.push(+d);
      } catch { /* gone */ }
    }
    return pids;
  };
  vanish = async () => { for (const pid of browserPids()) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } } out({ ev: 'vanished' }); };
  cleanup = async () => {
    await close();
    for (const pid of browserPids()) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
  };
}

out({ ev: 'ready', stack });
const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  if (!line.trim()) continue;
  const cmd = JSON.parse(line);
  if (cmd.op === 'vanish') { await vanish(); continue; }
  handle(cmd);
}
await cleanup();
process.exit(0);
