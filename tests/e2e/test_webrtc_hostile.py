"""The webrtc command under hostile input on its signalling socket and data channel: a flood of
offers from ever new ids, frames that are no signal, frames beyond the size limit, malformed SDP and
a write-back that asks for 2^64 - 1 parts. The helper goes on serving, within a bounded memory; and a
page that stops reading mid-transfer neither keeps Ctrl-C from ending it nor holds the session for
good. Inside a loopback-only
network namespace, with node-datachannel peers."""
import base64
import json
import os
import re
import subprocess
import time
import unittest

from kvtest import SANITIZED, scaled
from test_webrtc import WebrtcTest
from webrtc_support import SIGNAL_PEER, in_netns, run_in_netns, stopped, udp_backlog

FLOOD = 5000
MAX_PEERS = 64
# The helper's peak resident set after the flood. 64 peer connections (webrtcbin pipelines with
# their threads) fit well below it; without the bound on peer connections thousands of them do not.
MAX_HWM_KIB = 200 * 1024


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


class HostileTest(unittest.TestCase):
    def test_in_namespace(self):
        if not in_netns():
            run_in_netns(self, "test_webrtc_hostile", "HostileInNamespace", timeout=scaled(150))


class HostileInNamespace(WebrtcTest):
    def setUp(self):
        if not in_netns():
            self.skipTest("runs inside the namespace that HostileTest creates")
        super().setUp()

    def talk(self, peer_id, send, ends):
        """A node-datachannel page that sends `send` on its channel; its messages once `ends` end
        marks arrived."""
        plan = os.path.join(self.tmp, peer_id + ".json")
        with open(plan, "w") as f:
            json.dump({"send": send, "ends": ends}, f)
        peer = subprocess.run(["node", SIGNAL_PEER, self.server.url, self.device_id, peer_id, "talk", plan],
                              capture_output=True, timeout=scaled(60), cwd=os.path.dirname(SIGNAL_PEER))
        self.assertEqual(peer.returncode, 0,
                         peer.stdout.decode()[-2000:] + peer.stderr.decode() + self.h.text()[-5000:])
        return [json.loads(json.loads(ln)["text"]) for ln in peer.stdout.decode().splitlines()
                if json.loads(ln)["ev"] == "msg"]

    def frames(self, frames):
        self.server._call("/__send", {"device": self.device_id, "frames": frames})

    def sessions(self):
        return len([c for c in self.server.connections() if "role=helper" in c["query"]])

    def check_memory(self):
        """Fails once the helper's peak resident set passes the bound (checked while the flood is
        handled, so that an unbounded helper fails here rather than at a time-out). Sanitizer
        builds use several times the memory: there only the rest is checked."""
        if not SANITIZED:
            self.assertLess(vm_hwm_kib(self.h.proc.pid), MAX_HWM_KIB, "peak resident set, KiB")
        return True

    def count(self, message):
        return self.h.text().count(message)

    def test_floods_and_malformed_input(self):
        chunk = os.urandom(5000)
        self.cache("R1", {0: chunk})
        self.h = h = self.helper()
        h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts()), scaled(20), "the helper's start")
        request = json.dumps({"t": "chunk_request", "release_id": "R1", "index": 0})

        def served(msgs):
            parts = [m for m in msgs if m["t"] == "chunk_part"]
            return b"".join(base64.b64decode(m["data_b64"]) for m in parts) == chunk and msgs[-1]["ok"]

        # A write-back that asks for the most parts a u64 can count is dropped before anything is
        # allocated; its cache_end finds nothing. JSON.stringify cannot write that number: raw text.
        huge = ('{"t":"cache_put","release_id":"R1","index":5,"part":0,"total":18446744073709551615,'
                '"data_b64":"AAAA"}')
        msgs = self.talk("page-a", [huge, '{"t":"cache_end","release_id":"R1","index":5,"total":1}', request], 1)
        self.assertTrue(served(msgs))
        self.assertFalse(os.path.exists(self.path("cache", "R1", "000005.part")))
        h.wait_for(lambda: "peer_id=page-a" in h.text(), scaled(10), "page-a's departure")
        offer = next(m for m in self.server.texts("page-a") if m["type"] == "offer")["sdp"]

        # Offers from FLOOD distinct ids, each with a valid SDP; frames that are no signal: binary
        # ones (a fallback frame's kind byte with a cut header, random bytes, empty) and a text of
        # 15 MiB, below the signalling socket's message limit.
        offers = [{"text": json.dumps({"type": "offer", "from": "flood-%d" % i, "to": self.device_id,
                                       "sdp": offer, "room": "kevantor"})} for i in range(FLOOD)]
        junk = [{"b64": base64.b64encode(b).decode()} for b in (b"\xb1\x00", os.urandom(70000), b"")]
        junk.append({"text": "x" * (15 << 20)})
        self.frames(offers[:FLOOD // 2] + junk + offers[FLOOD // 2:])
        refused = lambda: self.count("peer 连接数已达上限，忽略 offer")
        h.wait_for(lambda: self.check_memory() and refused() >= FLOOD - MAX_PEERS, scaled(60), "the flood")
        h.wait_for(lambda: self.count("非法信令消息") >= 1, scaled(10), "the long text")
        answers = [m for m in self.server.texts(self.device_id)
                   if m["type"] == "answer" and m["to"].startswith("flood-")]
        self.assertEqual(len(answers), MAX_PEERS)
        self.assertEqual(refused(), FLOOD - MAX_PEERS)
        # The warning does not echo the 15 MiB text.
        self.assertLess(max(len(ln) for ln in h.text().splitlines()), 4096)

        # The flood's peers leave; their places are free again for a real page.
        self.frames([{"text": json.dumps({"type": "peer_left", "peer_id": "flood-%d" % i})} for i in range(FLOOD)])
        h.wait_for(lambda: self.count("peer 离开") >= FLOOD + 1, scaled(30), "the departures")
        self.assertTrue(served(self.talk("page-b", [request], 1)))

        # Offers that pass the structural check but are odd for WebRTC: webrtcbin answers them.
        lines = offer.split("\r\n")
        m_section = offer[offer.index("m="):]
        odd = {"no-media": "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n",
               "bad-fingerprint": offer.replace("a=fingerprint:sha-256 ", "a=fingerprint:sha-256 zz"),
               "300-sections": offer + m_section * 300,
               "1MiB-attribute": offer + "a=x-junk:" + "y" * (1 << 20) + "\r\n",
               "huge-port": offer.replace("m=application 9 ", "m=application 99999999999 ")}
        self.frames([{"text": json.dumps({"type": "offer", "from": name, "to": self.device_id, "sdp": sdp})}
                     for name, sdp in odd.items()])
        h.wait_for(lambda: {m["to"] for m in self.server.texts(self.device_id) if m["type"] == "answer"} >= set(odd),
                   scaled(20), "the answers to the odd offers")

        # An offer webrtcbin refuses costs that peer its connection only, with a warning.
        self.frames([{"text": json.dumps({"type": "offer", "from": "no-ice-ufrag", "to": self.device_id,
                                          "sdp": "\r\n".join(ln for ln in lines if not ln.startswith("a=ice-ufrag"))})}])
        h.wait_for(lambda: "peer_id=no-ice-ufrag" in h.text(), scaled(10), "the refused offer's warning")
        self.assertIn("e=setting the remote description failed", self.h.text())

        # Input that ends the session, reported: a text frame beyond the signalling socket's 16 MiB.
        # The next session serves again, through the WebSocket fallback.
        ending = [
            ({"text": "x" * (17 << 20)}, "WARN kevantor_p2p_client::webrtc: 信令连接异常"),
        ]
        fallback = {"type": "chunk_request_ws", "from": "web-1", "release_id": "R1", "index": 0, "bin": False}
        for session, (frame, report) in enumerate(ending, start=2):
            self.frames([frame])
            h.wait_for(lambda: report in h.text(), scaled(10), report)
            h.wait_for(lambda: self.sessions() == session, 3 + scaled(12), "session %d" % session)  # the back-off
            h.wait_for(lambda: self.count("宣告本机供片能力") == session, scaled(10), "the announcement")
            self.frames([{"text": json.dumps(fallback)}])
            h.wait_for(lambda: len([m for m in self.server.texts(self.device_id) if m["type"] == "chunk_data_ws"])
                       == session - 1, scaled(10), "the fallback reply")
        replies = [m for m in self.server.texts(self.device_id) if m["type"] == "chunk_data_ws"]
        self.assertTrue(all(base64.b64decode(m["data_b64"]) == chunk and m["ok"] for m in replies), replies)
        self.assertEqual(self.count("helper 连接异常"), 0)

        self.check_memory()  # the peak of all of it, the 15 MiB and 17 MiB texts included
        code, _, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)

    def freeze_a_page(self):
        """A page that asks for 20 chunks of 1 MiB, takes 100 parts and then stops acknowledging (its
        process frozen, by itself at that point: no close, no ICMP, its sockets stay open), which
        leaves the helper's paced sends waiting."""
        self.cache("R1", {0: os.urandom(1 << 20)})
        self.h = h = self.helper()
        h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts()), scaled(20), "the helper's start")
        plan = os.path.join(self.tmp, "stall.json")
        with open(plan, "w") as f:
            json.dump({"send": [json.dumps({"t": "chunk_request", "release_id": "R1", "index": 0})] * 20,
                       "ends": 20, "stop_after": 100}, f)
        peer = subprocess.Popen(["node", SIGNAL_PEER, self.server.url, self.device_id, "frozen", "talk", plan],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=os.path.dirname(SIGNAL_PEER))
        self.addCleanup(peer.wait)
        self.addCleanup(peer.kill)

        def frozen():
            self.assertIsNone(peer.poll(), "the page ended before it froze")
            return stopped(peer.pid)
        h.wait_for(frozen, scaled(30), "the page's first 100 parts")
        return peer

    def test_ctrl_c_while_a_page_stops_reading(self):
        # Ctrl-C ends the helper within moments, long before its sends give up on the page.
        peer = self.freeze_a_page()
        h = self.h
        # The helper's sends wait once the frozen page's sockets stop filling up with what it sent.
        backlog = [udp_backlog(peer.pid)]

        def sends_wait():
            time.sleep(0.2)
            backlog.append(udp_backlog(peer.pid))
            return backlog[-1] > 0 and backlog[-1] == backlog[-2]
        h.wait_for(sends_wait, scaled(20), "the helper's sends to wait on the frozen page")
        code, took, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err + h.text()[-3000:])
        h.assert_stopped_within(self, took, 5)
        self.assertTrue(h.text().endswith("helper 已退出\n"))

    def test_a_page_that_stops_reading_does_not_hold_the_session(self):
        # The waiting send gives up once nothing has left its buffer for the stall limit (10 s); the
        # frozen page's chunks end with send failures and the session answers the next request. The
        # request is sent after the give-up: sent before, it may be picked between two of the page's
        # chunks (the loop chooses fairly among its sources) and answered before any send waited.
        self.freeze_a_page()
        h = self.h
        h.wait_for(lambda: "WARN kevantor_p2p_client::webrtc: ChunkPart 发送失败" in h.text(), 10 + scaled(25),
                   "the paced send giving up on the frozen page")
        fallback = {"type": "chunk_request_ws", "from": "web-1", "release_id": "R1", "index": 0, "bin": False}
        self.frames([{"text": json.dumps(fallback)}])
        h.wait_for(lambda: any(m["type"] == "chunk_data_ws" for m in self.server.texts(self.device_id)),
                   scaled(25), "the fallback reply after the frozen page's chunks")
        code, _, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err + h.text()[-3000:])

if __name__ == "__main__":
    unittest.main()
