// A fetcher-side peer for the helper's tests: node-datachannel (libdatachannel) bound to 127.0.0.1,
// signalling through the fake signalling server like a web page would.
//
//   node signal_peer.mjs <ws url> <helper id> <own id> [offer-first|ice-first|answer|talk <plan.json>]
//
// It joins the room "kevantor", opens the data channel "kevantor-chunks", sends its offer and trickles
// its candidates to the helper (ice-first: every candidate first, the offer once gathering is done,
// so that the helper has to hold the candidates until the offer arrives; answer: it only joins and
// answers the offer of a helper in the "fetcher" role, whose channel it then receives), applies the helper's answer and candidates, and prints one JSON line
// per event: {"ev":"answer"}, {"ev":"remote_candidate"}, {"ev":"open","label"}, {"ev":"timeout"}.
// It exits 0 once the channel is open, 1 after 30 s without (scaled: test_scale.mjs).
//
// talk: as offer-first, then, once the channel is open, it sends every text of the plan's "send" list
// in order and prints each message it receives as {"ev":"msg","text"}; it exits 0 after the plan's
// "ends" "chunk_end" messages have arrived, 1 when they have not after 180 s (scaled). With the plan's
// "stop_after": N it stops itself (SIGSTOP) as the Nth message arrives: a page whose process froze at
// a known point, its sockets open, acknowledging nothing any more (lines it printed last may not be
// out yet). The plan's "send_on_usr2" list goes out when the process gets SIGUSR2 (its end marks count
// into "ends" too): requests made at a moment the test chooses.
import fs from 'node:fs';
import nodeDataChannel from 'node-datachannel';
import WebSocket from 'ws';
import { scaled } from './test_scale.mjs';

const [url, helper, me, mode = 'offer-first', planFile] = process.argv.slice(2);
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const room = 'kevantor';
const plan = mode === 'talk' ? JSON.parse(fs.readFileSync(planFile, 'utf8')) : null;

const ws = new WebSocket(`${url}?room=${room}&device=${encodeURIComponent(me)}&role=fetcher`);
const timer = setTimeout(() => { out({ ev: 'timeout' }); process.exit(1); }, scaled(30000));
let pc, dc;

ws.on('open', () => {
  ws.send(JSON.stringify({ type: 'join', room, device_id: me, role: 'fetcher' }));
  pc = new nodeDataChannel.PeerConnection(me, { iceServers: [], bindAddress: '127.0.0.1' });
  let offer = null;
  const sendOffer = () => ws.send(JSON.stringify({ type: 'offer', from: me, to: helper, sdp: offer, room }));
  pc.onLocalDescription((sdp, type) => {
    if (type !== 'offer') return;
    offer = sdp;
    if (mode === 'offer-first' || mode === 'talk') sendOffer();
  });
  pc.onGatheringStateChange((state) => {
    // libdatachannel may report completion before its last candidate callback ran: leave a margin.
    if (mode === 'ice-first' && state === 'complete') setTimeout(sendOffer, 300);
  });
  // A candidate for the helper's own offer must follow the answer (the helper refuses a candidate
  // for a connection without a remote description, as WebRTC does), and node-datachannel may report
  // candidates before the answer: hold them until it has gone out.
  let answered = mode !== 'answer';
  const held = [];
  const sendIce = (candidate, mid) =>
    ws.send(JSON.stringify({ type: 'ice', from: me, to: helper, candidate, sdp_mid: mid, sdp_mline_index: 0, room }));
  pc.onLocalCandidate((candidate, mid) => {
    if (answered) sendIce(candidate, mid);
    else held.push([candidate, mid]);
  });
  const opened = () => {
    out({ ev: 'open', label: dc.getLabel() });
    if (plan) return talk();
    clearTimeout(timer);
    setTimeout(() => { dc.close(); pc.close(); ws.close(); process.exit(0); }, 200);
  };
  if (mode === 'answer') {
    pc.onLocalDescription((sdp, type) => {
      if (type !== 'answer') return;
      ws.send(JSON.stringify({ type: 'answer', from: me, to: helper, sdp, room }));
      answered = true;
      for (const [c, m] of held.splice(0)) sendIce(c, m);
    });
    pc.onDataChannel((channel) => { dc = channel; opened(); });
    return;
  }
  dc = pc.createDataChannel('kevantor-chunks');
  dc.onOpen(opened);
});

// The plan's texts go out in order on the one ordered channel, so the helper handles them in that
// order; the answers are printed as they arrive and the peer leaves after the last expected end mark.
function talk() {
  clearTimeout(timer);
  const limit = setTimeout(() => { out({ ev: 'timeout' }); process.exit(1); }, scaled(180000));
  let ends = 0, seen = 0;
  dc.onMessage((msg) => {
    const text = typeof msg === 'string' ? msg : Buffer.from(msg).toString('utf8');
    out({ ev: 'msg', text });
    if (++seen === plan.stop_after) process.kill(process.pid, 'SIGSTOP');
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (m.t === 'chunk_end' && ++ends === plan.ends) {
      clearTimeout(limit);
      // Exits once every line is out (writes to a pipe are asynchronous, and exit drops the rest)
      // and the close has had a moment to reach the helper, as a closing tab's would.
      setTimeout(() => {
        dc.close(); pc.close(); ws.close();
        setTimeout(() => process.stdout.write('', () => process.exit(0)), 100);
      }, 200);
    }
  });
  for (const text of plan.send) dc.sendMessage(text);
  // More channels of the same connection (a page that opens many): each sends `extra_send` once
  // open; their messages count towards `stop_after` and are reported without their text.
  for (let i = 0; i < (plan.extra_channels ?? 0); ++i) {
    const ch = pc.createDataChannel('extra-' + i);
    ch.onOpen(() => { out({ ev: 'xopen', ch: i }); for (const text of plan.extra_send ?? []) ch.sendMessage(text); });
    ch.onClosed(() => out({ ev: 'xclose', ch: i }));
    ch.onMessage(() => {
      out({ ev: 'xmsg', ch: i });
      if (++seen === plan.stop_after) process.kill(process.pid, 'SIGSTOP');
    });
  }
  if (plan.send_on_usr2) process.on('SIGUSR2', () => { for (const text of plan.send_on_usr2) dc.sendMessage(text); });
}

ws.on('message', (data) => {
  let msg;
  try { msg = JSON.parse(data.toString()); } catch { return; }
  if (msg.type === 'offer' && msg.from === helper && mode === 'answer') {
    pc.setRemoteDescription(msg.sdp, 'offer');
    out({ ev: 'offer' });
  } else if (msg.type === 'answer' && msg.from === helper) {
    pc.setRemoteDescription(msg.sdp, 'answer');
    out({ ev: 'answer' });
  } else if (msg.type === 'ice' && msg.from === helper) {
    pc.addRemoteCandidate(msg.candidate, msg.sdp_mid ?? '0');
    out({ ev: 'remote_candidate' });
  }
});
ws.on('error', (e) => { out({ ev: 'error', message: String(e) }); process.exit(1); });
