// The WebRTC helper's serving speed and memory, measured against the real `webrtc` command.
//
//   node bench.mjs <kevantor-downloader> <rtc_throughput> [--chunks N] [--slow-mib N] [--raw-mb N]
//                  [--only chromium,ndc,ws_bin,ws_bin4,ws_json,slow,attack,channels,uplink,dns,raw_chromium,raw_ndc]
//
// Run it inside a loopback-only network namespace (run.sh does). This process is the signalling
// server (ws_server.mjs on 127.0.0.1) and hosts the peers itself: signals the helper addresses to a
// peer are handed to that peer directly instead of going through a second socket. It prints, side
// by side:
//   - chunk bytes served over one data channel to a Chromium page and to node-datachannel, the
//     chunks (1 MiB each, cut by the helper into 3072-byte parts) requested one after another as a
//     page does;
//   - the WebSocket fallback (`chunk_request_ws`): one binary frame per chunk, one after another and
//     with four requests outstanding; the JSON form for comparison;
//   - lib/rtc's raw message rate (rtc_throughput, same namespace, same run) and the ratio of the
//     data channel's chunk bytes to that rate's payload bytes (3072 per message);
//   - the peak RSS (VmHWM) of a fresh helper while a slow page reads --slow-mib MiB;
//   - an honest page's chunk latency (median and worst, one request after another) alone, and
//     again while three other pages misbehave: one frozen (SIGSTOP) with requests outstanding, one
//     trickling (running 150 ms every 2 s), one flooding requests, one sending 20,000 texts that are
//     no message, one writing back 32 chunks of 1 MiB; with the helper's peak RSS during
//     the attacks. The attackers are tests/interop/signal_peer.mjs processes signalling through this
//     server;
//   - the same honest page while this server reads the helper's socket at 300 KB/s and a 12 MiB
//     chunk crawls out through the binary WebSocket fallback (a slow uplink), and on a helper whose
//     resolver's nameserver takes queries and never answers (STUN and TURN names to look up), with
//     the time its channel takes to open.
// Beside each rate: the rate of the median chunk (a figure less shaken by other work on the machine
// than the mean) and the helper's CPU time per MB served (user + system, all its threads).
// MB = 10^6 bytes, as rtc_throughput counts them. Targets are printed beside the figures, never
// asserted: the exit status only tells whether every measurement ran.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { openLoopbackPage } from '../../tests/interop/chromium_page.mjs';
import { listen } from './ws_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const interop = path.join(here, '..', '..', 'tests', 'interop');
const require = createRequire(path.join(interop, 'package.json'));
const nodeDataChannel = require('node-datachannel');

const [binArg, rtcArg, ...rest] = process.argv.slice(2);
if (!binArg || !rtcArg) {
  console.error('usage: node bench.mjs <kevantor-downloader> <rtc_throughput> [--chunks N] [--slow-mib N] [--raw-mb N]');
  process.exit(2);
}
const bin = path.resolve(binArg);
const rtcBench = path.resolve(rtcArg);
const opt = (name, dflt) => {
  const i = rest.indexOf(name);
  return i >= 0 ? Number(rest[i + 1]) : dflt;
};
const CHUNKS = opt('--chunks', 64);
// --only a,b: run only these measurements (chromium, ndc, ws_bin, ws_bin4, ws_json, slow, attack, channels, uplink, dns,
// raw_chromium, raw_ndc).
const only = rest.includes('--only') ? rest[rest.indexOf('--only') + 1].split(',') : null;
const SLOW_MIB = opt('--slow-mib', 100);
const RAW_MB = opt('--raw-mb', 80);
const CHUNK_SIZE = 1 << 20;
const PART_SIZE = 3072;
const RELEASE = 'bench-release';
const ROOM = 'kevantor';

const log = (s) => process.stderr.write(`webrtc_serve: ${s}\n`);
function withTimeout(promise, ms, what) {
  let t;
  const limit = new Promise((_, reject) => { t = setTimeout(() => reject(new Error(`${what}: no result after ${ms / 1000} s`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(t));
}

// ---- data directory and cache -----------------------------------------------------------------

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-webrtc-serve-'));
let helper = null;  // the running helper process
process.on('exit', () => {
  if (helper && helper.exitCode === null) helper.kill('SIGKILL');
  if (!process.env.KV_BENCH_KEEP) fs.rmSync(work, { recursive: true, force: true });
});
const data = path.join(work, 'data');
const env = { ...Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('KEVANTOR_'))),
  KEVANTOR_P2P_DATA: data, NO_COLOR: '1' };
const init = spawnSync(bin, ['init'], { env, cwd: work, encoding: 'utf8' });
if (init.status !== 0) { console.error(init.error || init.stderr); process.exit(1); }
const helperId = JSON.parse(fs.readFileSync(path.join(data, 'config.json'), 'utf8')).device_id;
const releaseDir = path.join(data, 'cache', RELEASE);
fs.mkdirSync(releaseDir, { recursive: true });
const digests = [];
for (let i = 0; i < CHUNKS; i++) {
  const bytes = crypto.randomBytes(CHUNK_SIZE);
  digests.push(crypto.createHash('sha256').update(bytes).digest('hex'));
  fs.writeFileSync(path.join(releaseDir, `${String(i).padStart(6, '0')}.part`), bytes);
}
// The slow uplink's big answer.
const BIG_INDEX = 900000;
const BIG_SIZE = 12 << 20;
fs.writeFileSync(path.join(releaseDir, `${BIG_INDEX}.part`), crypto.randomBytes(BIG_SIZE));

// ---- signalling server with in-process peers ----------------------------------------------------

const peers = new Map();  // device id -> (signal) => void, for signals the helper sends to it
let helperSocket = null;
let helperJoined = null;  // resolves when the current helper has sent its join
let onBinary = null;      // the WebSocket fallback's frame handler while it runs
let onChunkDataWs = null;

const server = await listen((conn, url) => {
  const device = new URL(url, 'http://x').searchParams.get('device');
  if (device !== helperId) {
    // A peer in a process of its own (the attackers): relayed both ways.
    peers.set(device, (m) => conn.sendText(JSON.stringify(m)));
    conn.onBinary = () => {};
    conn.onText = (text) => {
      let m;
      try { m = JSON.parse(text); } catch { return; }
      if (m.to === helperId && helperSocket) helperSocket.sendText(text);
    };
    return;
  }
  helperSocket = conn;
  conn.onBinary = (frame) => { if (onBinary) onBinary(frame); };
  conn.onText = (text) => {
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (m.type === 'join' && helperJoined) helperJoined.resolve();
    else if (m.type === 'chunk_data_ws' && onChunkDataWs) onChunkDataWs(m);
    else if (m.to && peers.has(m.to)) peers.get(m.to)(m);
  };
});
const signalUrl = `ws://127.0.0.1:${server.port}/ws`;
const toHelper = (obj) => helperSocket.sendText(JSON.stringify(obj));

// ---- the helper process ---------------------------------------------------------------------------

// `extraEnv`: variables beside the bench's; `resolvConf`: a file the helper sees as /etc/resolv.conf
// (bound over it in a mount namespace of the helper's own; unshare and sh exec, so the pid is the
// helper's).
async function startHelper(name, { extraEnv = {}, resolvConf = null } = {}) {
  const out = fs.openSync(path.join(work, `${name}.log`), 'w');
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  helperJoined = { promise, resolve };
  const args = ['webrtc', signalUrl, '--room', ROOM];
  const [file, argv] = resolvConf
    ? ['unshare', ['-m', '--propagation', 'private', 'sh', '-c', 'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolvConf, bin, ...args]]
    : [bin, args];
  const proc = spawn(file, argv, { env: { ...env, ...extraEnv }, cwd: work, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  await withTimeout(helperJoined.promise, 20000, `${name} join`);
  log(`${name} pid ${proc.pid}`);
  return proc;
}

async function stopHelper(proc) {
  if (proc.exitCode !== null) return;
  const exited = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGINT');
  const t = setTimeout(() => proc.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(t);
}

// CPU time (user + system, all threads) the process has used so far, in milliseconds.
function cpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * 1000 / ticksPerSecond;
}
const ticksPerSecond = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout) || 100;

function vmHwmKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+) kB/);
  return m ? Number(m[1]) : NaN;
}

// ---- the reading logic, shared by the page and node ----------------------------------------------

// Requests the chunks of `indices` over the channel and counts the chunk bytes that arrive: at most
// `window` requests outstanding (1: one after another, as a page fetching a release does); with
// `pauseEvery` > 0 the reader blocks for `pauseMs` after that many messages (a busy page). Resolves
// with {bytes, ms, chunks, p50 (the median ms per chunk)} or rejects on a missing chunk, a gap or a wrong size.
function chunkReader(send, subscribe, release, indices, { window = 1, pauseEvery = 0, pauseMs = 0, size, b64len }) {
  return new Promise((resolve, reject) => {
    let asked = 0, done = 0, bytes = 0, seen = 0;
    const got = new Map();  // index -> {parts, bytes}, for the chunks in flight
    const t0 = performance.now();
    const times = [];  // ms between one chunk's end and the next one's
    let last = t0;
    const ask = () => {
      while (asked < indices.length && asked - done < window) {
        got.set(asked, { parts: 0, bytes: 0 });
        send(JSON.stringify({ t: 'chunk_request', release_id: release, index: indices[asked++] }));
      }
    };
    subscribe((text) => {
      if (pauseEvery && ++seen % pauseEvery === 0) { const until = Date.now() + pauseMs; while (Date.now() < until); }
      const m = JSON.parse(text);
      const slot = got.get(done);
      if (!slot || m.index !== indices[done]) return reject(new Error(`unexpected message for chunk ${m.index}`));
      if (m.t === 'chunk_part') {
        if (m.part !== slot.parts) return reject(new Error(`chunk ${m.index}: part ${m.part} after ${slot.parts}`));
        slot.parts++;
        slot.bytes += b64len(m.data_b64);
        return;
      }
      if (m.t !== 'chunk_end') return;
      if (!m.ok || slot.bytes !== size) return reject(new Error(`chunk ${m.index}: ok ${m.ok}, ${slot.bytes} bytes`));
      bytes += slot.bytes;
      got.delete(done++);
      const now = performance.now();
      times.push(now - last);
      last = now;
      if (done === indices.length) {
        times.sort((a, b) => a - b);
        return resolve({ bytes, ms: now - t0, chunks: done, p50: times[times.length >> 1], worst: times[times.length - 1] });
      }
      ask();
    });
    ask();
  });
}

// Decoded length of padded base64 without decoding it (the page decodes nothing it does not keep).
function b64len(s) {
  return (s.length / 4) * 3 - (s.endsWith('==') ? 2 : s.endsWith('=') ? 1 : 0);
}

// ---- peers ------------------------------------------------------------------------------------------

// node-datachannel bound to 127.0.0.1, offering to the helper.
async function ndcPeer(id) {
  const pc = new nodeDataChannel.PeerConnection(id, { iceServers: [], bindAddress: '127.0.0.1' });
  peers.set(id, (m) => {
    if (m.type === 'answer') pc.setRemoteDescription(m.sdp, 'answer');
    else if (m.type === 'ice') pc.addRemoteCandidate(m.candidate, m.sdp_mid ?? '0');
  });
  pc.onLocalDescription((sdp, type) => {
    if (type === 'offer') toHelper({ type: 'offer', from: id, to: helperId, sdp, room: ROOM });
  });
  pc.onLocalCandidate((candidate, mid) =>
    toHelper({ type: 'ice', from: id, to: helperId, candidate, sdp_mid: mid, sdp_mline_index: 0, room: ROOM }));
  const dc = pc.createDataChannel('kevantor-chunks');
  await withTimeout(new Promise((r) => dc.onOpen(r)), 20000, 'node-datachannel open');
  return {
    read: (indices, opts) => chunkReader((t) => dc.sendMessage(t),
      (fn) => dc.onMessage((msg) => fn(typeof msg === 'string' ? msg : Buffer.from(msg).toString('utf8'))),
      RELEASE, indices, { ...opts, size: CHUNK_SIZE, b64len }),
    close: () => { peers.delete(id); dc.close(); pc.close(); },
  };
}

// A Chromium page offering to the helper.
async function chromiumPeer(id) {
  const { page, close } = await openLoopbackPage('bench page', { dir: work, prefix: 'chromium-' });
  await page.exposeFunction('__signal', (o) => toHelper({ ...o, from: id, to: helperId, room: ROOM }));
  peers.set(id, (m) => {
    if (m.type === 'answer') page.evaluate((sdp) => window.__peer.answer(sdp), m.sdp).catch(() => {});
    else if (m.type === 'ice') {
      page.evaluate((c) => window.__peer.candidate(c), { candidate: m.candidate, sdpMid: m.sdp_mid, sdpMLineIndex: m.sdp_mline_index })
        .catch(() => {});
    }
  });
  await page.evaluate(([reader, len]) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    const pending = [];
    let remote = false;
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) {
        window.__signal({ type: 'ice', candidate: e.candidate.candidate, sdp_mid: e.candidate.sdpMid, sdp_mline_index: e.candidate.sdpMLineIndex });
      }
    };
    const dc = pc.createDataChannel('kevantor-chunks', { ordered: true });
    const opened = new Promise((r) => { dc.onopen = r; });
    const chunkReader = (0, eval)('(' + reader + ')');
    const b64len = (0, eval)('(' + len + ')');
    window.__peer = {
      async offer() {
        await pc.setLocalDescription(await pc.createOffer());
        window.__signal({ type: 'offer', sdp: pc.localDescription.sdp });
        await opened;
      },
      async answer(sdp) {
        await pc.setRemoteDescription({ type: 'answer', sdp });
        remote = true;
        for (const c of pending.splice(0)) await pc.addIceCandidate(c);
      },
      async candidate(c) { if (remote) await pc.addIceCandidate(c); else pending.push(c); },
      read: (release, indices, opts) => chunkReader((t) => dc.send(t), (fn) => { dc.onmessage = (e) => fn(e.data); },
        release, indices, { ...opts, b64len }),
    };
  }, [chunkReader.toString(), b64len.toString()]);
  await withTimeout(page.evaluate(() => window.__peer.offer()), 20000, 'Chromium open');
  return {
    read: (indices, opts) => page.evaluate(([r, i, o]) => window.__peer.read(r, i, o), [RELEASE, indices, { ...opts, size: CHUNK_SIZE }]),
    close: async () => {
      peers.delete(id);
      await close();
    },
  };
}

// ---- measurements -------------------------------------------------------------------------------

const WARM_UP = 2;  // requests made before the clock starts: the connection and caches settle
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[s.length >> 1] : NaN; };
const range = (n) => Array.from({ length: n }, (_, i) => i % CHUNKS);
const mbps = (r) => r.bytes / 1e6 / (r.ms / 1e3);

async function dataChannel(make, id) {
  const peer = await make(id);
  try {
    await withTimeout(peer.read(range(WARM_UP), {}), 60000, `${id} warm-up`);  // connection settles first
    const cpu0 = cpuMs(helper.pid);
    const r = await withTimeout(peer.read(range(CHUNKS), {}), 300000, id);
    return { ...r, cpuMs: cpuMs(helper.pid) - cpu0 };
  } finally {
    await peer.close();
  }
}

// The WebSocket fallback: this process asks as requester "bench-ws" on the helper's own socket and
// takes the answers there, so the figure is the helper's and not a relay's. `window` requests are
// kept outstanding (1: one after another); the helper answers them in order.
async function wsFallback(bin, window = 1) {
  const requester = 'bench-ws';
  const total = CHUNKS + WARM_UP;
  let asked = 0, answered = 0, t0 = 0, bytes = 0, cpu0 = 0;
  const sentAt = [], times = [];
  let settle;
  const finished = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  const ask = () => {
    while (asked < total && asked - answered < window) {
      if (asked === WARM_UP) { t0 = performance.now(); cpu0 = cpuMs(helper.pid); }
      sentAt.push(performance.now());
      toHelper({ type: 'chunk_request_ws', from: requester, release_id: RELEASE, index: asked % CHUNKS, bin, room: '' });
      asked++;
    }
  };
  // The unclocked answers are compared with their files (the second one comes from storage the
  // helper reused); the others are counted: unmasking them all would measure this process rather
  // than the helper.
  const take = (index, size, whole) => {
    const i = answered++;
    if (index !== i % CHUNKS || size !== CHUNK_SIZE) return settle.reject(new Error(`bad answer ${index} for ${i % CHUNKS}`));
    if (i < WARM_UP && crypto.createHash('sha256').update(whole()).digest('hex') !== digests[index]) {
      return settle.reject(new Error(`chunk ${index} differs from its file`));
    }
    if (i >= WARM_UP) { bytes += size; times.push(performance.now() - sentAt[i]); }
    if (answered === total) return settle.resolve();
    ask();
  };
  onBinary = (frame) => {
    // 0xB1, the requester id's length (u16 BE), the id, the index (u32 BE), the chunk.
    const h = frame.head;
    const len = h.readUInt16BE(1);
    if (h[0] !== 0xb1) return settle.reject(new Error('not a fallback frame'));
    take(h.readUInt32BE(3 + len), frame.length - 7 - len, () => frame.whole().subarray(7 + len));
  };
  onChunkDataWs = (m) => {
    const chunk = m.ok ? Buffer.from(m.data_b64, 'base64') : Buffer.alloc(0);
    take(m.index, chunk.length, () => chunk);
  };
  ask();
  try {
    await withTimeout(finished, 300000, 'chunk_request_ws');
  } finally {
    onBinary = onChunkDataWs = null;
  }
  return { bytes, ms: performance.now() - t0, p50: median(times), cpuMs: cpuMs(helper.pid) - cpu0 };
}

// lib/rtc's raw rate from rtc_throughput: message MB/s and the message size, so the payload rate
// (3072 chunk bytes per message) can be set beside the helper's.
function rawRate(stack) {
  const r = spawnSync(rtcBench, [stack, String(RAW_MB)], { encoding: 'utf8', timeout: 300000 });
  const m = /messages of (\d+) bytes.*?([\d.]+) MB\/s/.exec(r.stdout || '');
  if (!m) throw new Error(`rtc_throughput ${stack}: ${r.stdout}${r.stderr}`);
  const messageRate = Number(m[2]);
  return { messageRate, payloadRate: messageRate * PART_SIZE / Number(m[1]) };
}

const results = {};
let failed = false;
async function measure(name, fn) {
  if (only && !only.includes(name)) { results[name] = { error: 'not run' }; return; }
  try {
    log(`${name} ...`);
    results[name] = await fn();
  } catch (e) {
    failed = true;
    results[name] = { error: String(e && e.message || e) };
    log(`${name} failed: ${results[name].error}`);
  }
}

helper = await startHelper('helper');
await measure('chromium', () => dataChannel(chromiumPeer, 'bench-chromium'));
await measure('ndc', () => dataChannel(ndcPeer, 'bench-ndc'));
await measure('ws_bin', () => wsFallback(true));
await measure('ws_bin4', () => wsFallback(true, 4));
await measure('ws_json', () => wsFallback(false));
const fastHwm = vmHwmKiB(helper.pid);
await stopHelper(helper);

// A fresh helper, so that its high-water mark is the slow page's alone: the page keeps four requests
// outstanding (the helper always has parts to send, its buffered amount at the high mark) and
// blocks for 30 ms after every 64 messages.
await measure('slow', async () => {
  helper = await startHelper('helper-slow');
  const peer = await chromiumPeer('bench-slow-page');
  try {
    const r = await withTimeout(peer.read(range(SLOW_MIB), { window: 4, pauseEvery: 64, pauseMs: 30 }), 600000, 'slow page');
    return { ...r, hwmKiB: vmHwmKiB(helper.pid) };
  } finally {
    await peer.close();
    await stopHelper(helper);
  }
});

// Attackers: signal_peer.mjs pages in processes of their own, so that they can be frozen.
const signalPeer = path.join(interop, 'signal_peer.mjs');
// `before`: texts the page sends ahead of its requests; `extra`: further fields of its plan.
function attacker(id, requests, before = [], extra = {}) {
  const plan = path.join(work, `${id}.json`);
  const req = JSON.stringify({ t: 'chunk_request', release_id: RELEASE, index: 0 });
  fs.writeFileSync(plan, JSON.stringify({ send: [...before, ...Array(requests).fill(req)], ends: requests, ...extra }));
  const proc = spawn('node', [signalPeer, signalUrl, helperId, id, 'talk', plan], { cwd: interop, stdio: ['ignore', 'pipe', 'ignore'] });
  let msgs = 0;
  const started = new Promise((resolve) => {
    proc.stdout.on('data', (b) => { msgs += b.toString().split('"ev":"msg"').length - 1; if (msgs >= 20) resolve(); });
  });
  return { proc, started };
}

// An honest node-datachannel page reads ATTACK_CHUNKS chunks one after another, alone and then
// beside a frozen, a trickling, a flooding, a junk-flooding and a write-back-flooding page.
const ATTACK_CHUNKS = 16;
const WRITE_BACKS = 32;
await measure('attack', async () => {
  helper = await startHelper('helper-attack');
  const procs = [];
  let trickle = null;
  try {
    const honestAlone = await ndcPeer('bench-honest-alone');
    await withTimeout(honestAlone.read(range(WARM_UP), {}), 60000, 'honest warm-up');
    const alone = await withTimeout(honestAlone.read(range(ATTACK_CHUNKS), {}), 120000, 'honest alone');
    honestAlone.close();

    const frozen = attacker('bench-frozen', 40);
    procs.push(frozen.proc);
    await withTimeout(frozen.started, 30000, 'frozen page');
    frozen.proc.kill('SIGSTOP');
    const trickler = attacker('bench-trickle', 40);
    procs.push(trickler.proc);
    await withTimeout(trickler.started, 30000, 'trickling page');
    let stopped = false;
    const cycle = () => {
      trickler.proc.kill(stopped ? 'SIGCONT' : 'SIGSTOP');
      stopped = !stopped;
      trickle = setTimeout(cycle, stopped ? 2000 : 150);
    };
    cycle();
    const flood = attacker('bench-flood', 5000);
    procs.push(flood.proc);
    await withTimeout(flood.started, 30000, 'flooding page');
    // 20,000 texts that are no message, then requests.
    const junk = attacker('bench-junk', 40, Array.from({ length: 20000 }, (_, i) => `junk-${i}`));
    procs.push(junk.proc);
    await withTimeout(junk.started, 60000, 'junk-flooding page');
    // Write-backs of about 1 MiB into the served release, in parts of 45 KiB (60 KiB of base64:
    // with the JSON around it, still within the 64 KiB a data-channel message may be).
    const part = crypto.randomBytes(45 << 10).toString('base64');
    const writeBacks = [];
    for (let i = 0; i < WRITE_BACKS; i++) {
      const index = 100000 + i;
      for (let p = 0; p < 23; p++)
        writeBacks.push(JSON.stringify({ t: 'cache_put', release_id: RELEASE, index, part: p, total: 23, data_b64: part }));
      writeBacks.push(JSON.stringify({ t: 'cache_end', release_id: RELEASE, index, total: 23 }));
    }
    const writer = attacker('bench-write-back', 40, writeBacks);
    procs.push(writer.proc);
    await withTimeout(writer.started, 120000, 'write-back-flooding page');

    const honest = await ndcPeer('bench-honest');
    await withTimeout(honest.read(range(WARM_UP), {}), 60000, 'honest warm-up under attack');
    const attacked = await withTimeout(honest.read(range(ATTACK_CHUNKS), {}), 300000, 'honest under attack');
    honest.close();
    return { alone, attacked, hwmKiB: vmHwmKiB(helper.pid), bytes: attacked.bytes, ms: attacked.ms };
  } finally {
    clearTimeout(trickle);
    for (const p of procs) { p.kill('SIGCONT'); p.kill('SIGKILL'); }
    await stopHelper(helper);
  }
});

// A page that opens 200 channels on its one connection, asks for a chunk on each and freezes: the
// honest page alone and beside it, and the helper's peak RSS (a fresh helper, so the figure is this
// attack's own).
await measure('channels', async () => {
  helper = await startHelper('helper-channels');
  let many = null;
  try {
    const honestAlone = await ndcPeer('bench-honest-alone');
    await withTimeout(honestAlone.read(range(WARM_UP), {}), 60000, 'honest warm-up');
    const alone = await withTimeout(honestAlone.read(range(ATTACK_CHUNKS), {}), 120000, 'honest alone');
    honestAlone.close();
    const req = JSON.stringify({ t: 'chunk_request', release_id: RELEASE, index: 0 });
    // The page freezes after 200 messages, or gets none (the helper releases its connection): it
    // is given a few seconds to open its channels either way.
    many = attacker('bench-channels', 1, [], { extra_channels: 199, extra_send: [req], stop_after: 200 });
    await new Promise((resolve) => setTimeout(resolve, 3000));
    const honest = await ndcPeer('bench-honest');
    await withTimeout(honest.read(range(WARM_UP), {}), 60000, 'honest warm-up beside 200 channels');
    const attacked = await withTimeout(honest.read(range(ATTACK_CHUNKS), {}), 300000, 'honest beside 200 channels');
    honest.close();
    return { alone, attacked, hwmKiB: vmHwmKiB(helper.pid), bytes: attacked.bytes, ms: attacked.ms };
  } finally {
    if (many) { many.proc.kill('SIGCONT'); many.proc.kill('SIGKILL'); }
    await stopHelper(helper);
  }
});

// The loopback TCP connections to `port` (IPv4, /proc/net/tcp): {local, remote, tx, rx} of the
// established ones.
function tcpRows(port) {
  const rows = [];
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length < 5 || f[3] !== '01') continue;
    const [tx, rx] = f[4].split(':').map((x) => parseInt(x, 16));
    rows.push({ local: parseInt(f[1].split(':')[1], 16), remote: parseInt(f[2].split(':')[1], 16), tx, rx });
  }
  return rows.filter((r) => r.local === port || r.remote === port);
}
// True once the helper's end holds bytes it cannot send: the server's end of the connection has
// unread bytes and the client's end unsent ones (on loopback, only a full receive window does that).
const uplinkBlocked = () => {
  const rows = tcpRows(server.port);
  return rows.some((r) => r.local === server.port && r.rx > 0) && rows.some((r) => r.remote === server.port && r.tx > 0);
};
async function until(cond, ms, what) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`${what}: not within ${ms / 1000} s`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A slow uplink: the honest page connects (its signalling shares the helper's socket) and reads
// alone, then this server reads the helper's socket at UPLINK_BPS while a requester asks for the
// 12 MiB chunk through the binary fallback, and the page reads again once the big answer fills the
// uplink. The answer must still be on its way when the page is done, or the case showed nothing.
const UPLINK_BPS = 300000;
await measure('uplink', async () => {
  helper = await startHelper('helper-uplink');
  let honest = null;
  try {
    honest = await ndcPeer('bench-honest-uplink');
    await withTimeout(honest.read(range(WARM_UP), {}), 60000, 'honest warm-up');
    const alone = await withTimeout(honest.read(range(ATTACK_CHUNKS), {}), 120000, 'honest alone');
    let bigAt = 0, bigError = null;
    const big = new Promise((resolve) => {
      onBinary = (frame) => {
        const h = frame.head;
        const len = h.readUInt16BE(1);
        if (h[0] !== 0xb1 || h.readUInt32BE(3 + len) !== BIG_INDEX || frame.length - 7 - len !== BIG_SIZE) bigError = 'a wrong frame';
        bigAt = performance.now();
        resolve();
      };
    });
    helperSocket.throttle(UPLINK_BPS);
    const t0 = performance.now();
    toHelper({ type: 'chunk_request_ws', from: 'bench-slow-uplink', release_id: RELEASE, index: BIG_INDEX, bin: true, room: '' });
    await until(uplinkBlocked, 30000, 'the big answer to fill the uplink');
    const blockedMs = performance.now() - t0;
    await withTimeout(honest.read(range(WARM_UP), {}), 60000, 'honest warm-up beside the slow uplink');
    const attacked = await withTimeout(honest.read(range(ATTACK_CHUNKS), {}), 300000, 'honest beside the slow uplink');
    const overlapped = bigAt === 0;
    const throttledMs = performance.now() - t0;
    helperSocket.throttle(0);  // the rest of the answer goes at once: the helper stops in time
    await withTimeout(big, 120000, 'the big answer');
    if (bigError) throw new Error(`the big answer: ${bigError}`);
    if (!overlapped) throw new Error('the big answer was through before the honest page was done: the case shows nothing');
    return { alone, attacked, hwmKiB: vmHwmKiB(helper.pid), blockedMs, throttledMs, bigMs: bigAt - t0, bytes: attacked.bytes, ms: attacked.ms };
  } finally {
    onBinary = null;
    if (helperSocket) helperSocket.throttle(0);
    if (honest) honest.close();
    await stopHelper(helper);
  }
});

// An unanswering DNS: a helper with STUN names and a TURN name to look up, first with the
// namespace's own resolver (its nameserver unreachable here: each lookup fails at once), then with
// a resolv.conf whose nameserver, a UDP socket of this process on loopback, takes every query and
// answers none. The honest page connects right after the join, while the lookups are under way.
const DNS_ADDR = '127.0.0.53';
const turnEnv = { KEVANTOR_TURN_HOST: 'turn.bench-unanswered.example', KEVANTOR_TURN_USER: 'bench', KEVANTOR_TURN_PASS: 'bench' };
async function honestOnFreshHelper(name, opts) {
  helper = await startHelper(name, opts);
  let honest = null;
  try {
    const t0 = performance.now();
    honest = await ndcPeer(`bench-honest-${name}`);
    const openMs = performance.now() - t0;
    await withTimeout(honest.read(range(WARM_UP), {}), 60000, `${name} warm-up`);
    const r = await withTimeout(honest.read(range(ATTACK_CHUNKS), {}), 300000, name);
    // A second page, once the first is served: the lookups may still be waiting.
    const t1 = performance.now();
    const second = await ndcPeer(`bench-second-${name}`);
    const secondOpenMs = performance.now() - t1;
    second.close();
    const hwmKiB = vmHwmKiB(helper.pid);
    // Ctrl-C while the lookups still wait (stopHelper kills after 10 s).
    const t2 = performance.now();
    await stopHelper(helper);
    return { ...r, openMs, secondOpenMs, hwmKiB, stopMs: performance.now() - t2 };
  } finally {
    if (honest) honest.close();
    await stopHelper(helper);
  }
}
await measure('dns', async () => {
  const dgram = await import('node:dgram');
  const ns = dgram.createSocket('udp4');
  let queries = 0;
  ns.on('message', () => { queries++; });
  await new Promise((resolve, reject) => { ns.once('error', reject); ns.bind(53, DNS_ADDR, resolve); });
  try {
    const conf = path.join(work, 'resolv.conf');
    fs.writeFileSync(conf, `nameserver ${DNS_ADDR}\n`);
    const answered = await honestOnFreshHelper('helper-dns-base', { extraEnv: turnEnv });
    const unanswered = await honestOnFreshHelper('helper-dns', { extraEnv: turnEnv, resolvConf: conf });
    if (queries === 0) throw new Error('the helper sent the nameserver no query: the case shows nothing');
    return { alone: answered, attacked: unanswered, queries, hwmKiB: unanswered.hwmKiB, bytes: unanswered.bytes, ms: unanswered.ms };
  } finally {
    ns.close();
  }
});

await measure('raw_chromium', async () => rawRate('chromium'));
await measure('raw_ndc', async () => rawRate('ndc'));

// ---- report -----------------------------------------------------------------------------------------

const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const status = (r) => (r.error === 'not run' ? 'not run' : 'failed');
const chunkRate = (ms) => CHUNK_SIZE / 1e6 / (ms / 1e3);
const rows = [];
// The helper's CPU time per MB served: what the path costs whatever else runs on the machine.
const cpuPerMb = (r) => (r.error || !Number.isFinite(r.cpuMs) ? '' : `${(r.cpuMs / (r.bytes / 1e6)).toFixed(2)} ms`);
const row = (what, r, figure, median, raw, ratio, target) =>
  rows.push([what, r.error ? status(r) : figure, r.error ? '' : median, cpuPerMb(r), raw, ratio, target]);
for (const [key, label] of [['chromium', 'Chromium'], ['ndc', 'node-datachannel']]) {
  const r = results[key], raw = results[`raw_${key}`];
  const rate = r.error ? NaN : mbps(r);
  const payload = raw.error ? NaN : raw.payloadRate;
  row(`data channel to ${label}`, r, `${f1(rate)} MB/s`, `${f1(chunkRate(r.p50))} MB/s`,
    raw.error ? status(raw) : `${f1(payload)} MB/s (messages ${f1(raw.messageRate)})`,
    Number.isFinite(rate / payload) ? (rate / payload).toFixed(2) : '-',
    key === 'chromium' ? '>= 0.80 of raw (about 20 MB/s)' : '>= 0.80 of raw');
}
for (const [key, label, target] of [['ws_bin', 'WebSocket fallback, binary', '>= 200 MB/s'],
  ['ws_bin4', 'WebSocket fallback, binary, 4 outstanding', 'none'],
  ['ws_json', 'WebSocket fallback, JSON', 'none']]) {
  const r = results[key];
  // With requests outstanding a chunk's time is mostly its wait in the queue: no median rate.
  row(label, r, `${f1(mbps(r))} MB/s`, key === 'ws_bin4' ? '' : `${f1(chunkRate(r.p50))} MB/s`, '', '', target);
}
const slow = results.slow;
row(`peak RSS (VmHWM), slow page reads ${SLOW_MIB} MiB`, slow, `${f1(slow.hwmKiB / 1024)} MiB`,
  `(page ${f1(mbps(slow))} MB/s)`, '', '', '< 96 MiB');
const attack = results.attack;
const ms = (x) => (Number.isFinite(x) ? `${x.toFixed(0)} ms` : '-');
row(`honest page alone, ${ATTACK_CHUNKS} chunks: median / worst chunk latency`, attack,
  attack.error ? '' : `${ms(attack.alone.p50)} / ${ms(attack.alone.worst)}`, '', '', '', 'none');
row('honest page beside a frozen, a trickling, a flooding, a junk and a write-back page', attack,
  attack.error ? '' : `${ms(attack.attacked.p50)} / ${ms(attack.attacked.worst)}`, '', '', '', 'as alone');
row('peak RSS (VmHWM) during the attacks', attack, attack.error ? '' : `${f1(attack.hwmKiB / 1024)} MiB`, '', '', '', 'none');
const channels = results.channels;
row(`honest page alone (fresh helper), ${ATTACK_CHUNKS} chunks: median / worst`, channels,
  channels.error ? '' : `${ms(channels.alone.p50)} / ${ms(channels.alone.worst)}`, '', '', '', 'none');
row('honest page beside a frozen page with 200 channels', channels,
  channels.error ? '' : `${ms(channels.attacked.p50)} / ${ms(channels.attacked.worst)}`, '', '', '', 'within 1.5x alone');
row('peak RSS (VmHWM), page with 200 channels', channels,
  channels.error ? '' : `${f1(channels.hwmKiB / 1024)} MiB`, '', '', '', 'budgets (16 MiB a page) + a constant');
const uplink = results.uplink;
row(`honest page alone (fresh helper), ${ATTACK_CHUNKS} chunks: median / worst`, uplink,
  uplink.error ? '' : `${ms(uplink.alone.p50)} / ${ms(uplink.alone.worst)}`, '', '', '', 'none');
row(`same page, uplink read at ${UPLINK_BPS / 1000} KB/s, 12 MiB fallback answer under way`, uplink,
  uplink.error ? '' : `${ms(uplink.attacked.p50)} / ${ms(uplink.attacked.worst)}`,
  uplink.error ? '' : `(uplink full after ${ms(uplink.blockedMs)}, answer through after ${ms(uplink.bigMs)})`, '', '', 'as alone');
row('peak RSS (VmHWM), slow uplink', uplink, uplink.error ? '' : `${f1(uplink.hwmKiB / 1024)} MiB`, '', '', '', 'none');
const dns = results.dns;
row(`honest page, TURN name, lookups fail at once (fresh helper): median / worst`, dns,
  dns.error ? '' : `${ms(dns.alone.p50)} / ${ms(dns.alone.worst)}`,
  dns.error ? '' : `(open ${ms(dns.alone.openMs)}, second page ${ms(dns.alone.secondOpenMs)}, Ctrl-C ${ms(dns.alone.stopMs)})`,
  '', '', 'none');
row('same, nameserver that never answers', dns,
  dns.error ? '' : `${ms(dns.attacked.p50)} / ${ms(dns.attacked.worst)}`,
  dns.error ? '' : `(open ${ms(dns.attacked.openMs)}, second page ${ms(dns.attacked.secondOpenMs)}, Ctrl-C ${ms(dns.attacked.stopMs)}; ` +
    `${dns.queries} queries)`,
  '', '', 'as failing at once');
row('peak RSS (VmHWM), nameserver that never answers', dns, dns.error ? '' : `${f1(dns.hwmKiB / 1024)} MiB`, '', '', '', 'none');
row('peak RSS (VmHWM) after the rows above', { error: Number.isFinite(fastHwm) ? undefined : 'failed' },
  `${f1(fastHwm / 1024)} MiB`, '', '', '', 'none');

console.log(`webrtc_serve: chunks of 1 MiB (${CHUNKS} after ${WARM_UP} unclocked), parts of ${PART_SIZE} bytes, ` +
  'requested one after another; MB = 10^6 bytes');
const head = ['path', 'chunk bytes', 'median chunk', 'helper CPU/MB', 'lib/rtc raw payload', 'ratio', 'target'];
const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
for (const r of [head, ...rows]) console.log(r.map((c, i) => String(c).padEnd(widths[i])).join('  ').trimEnd());
for (const [k, r] of Object.entries(results)) if (r.error && r.error !== 'not run') console.log(`${k}: ${r.error}`);

server.close();
if (process.env.KV_BENCH_KEEP) console.log(`work directory kept: ${work}`);
process.exit(failed ? 1 : 0);
