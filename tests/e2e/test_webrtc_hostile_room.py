"""The webrtc command when one member of the room (or the server) misbehaves: malformed offers and
answers and refused candidates from one member while an honest page keeps being served, floods of
waiting candidates and of rooms, a TURN host the stack cannot use, pages that vanish without a
peer_left, a burst of write-backs, and Ctrl-C while a send waits on a stopped server or while the
connect hangs. Inside a loopback-only network namespace, with node-datachannel pages."""
import base64
import json
import math
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time
import unittest

from kvtest import SANITIZED, scaled
from test_webrtc import Helper, WebrtcTest
from webrtc_support import SIGNAL_PEER, in_netns, run_in_netns, send_blocked

# The helper's peak resident set: the floods below would make an unbounded helper hold several
# hundred MiB.
MAX_HWM_KIB = 200 * 1024
MAX_PEERS = 64


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


class HostileRoomTest(unittest.TestCase):
    def test_in_namespace(self):
        if not in_netns():
            run_in_netns(self, "test_webrtc_hostile_room", "HostileRoomInNamespace", timeout=scaled(540))


class HostileRoomInNamespace(WebrtcTest):
    def setUp(self):
        if not in_netns():
            self.skipTest("runs inside the namespace that HostileRoomTest creates")
        super().setUp()

    # ---- helpers ----

    def start(self, env=None):
        self.h = h = self.helper(env=env)
        h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts()), scaled(20), "the helper's start")
        return h

    def plan(self, name, send, ends):
        path = os.path.join(self.tmp, name + ".json")
        with open(path, "w") as f:
            json.dump({"send": send, "ends": ends}, f)
        return path

    def page(self, peer_id, send, ends):
        """A node-datachannel page (started, not waited for) that sends `send` on its channel."""
        p = subprocess.Popen(["node", SIGNAL_PEER, self.server.url, self.device_id, peer_id, "talk",
                              self.plan(peer_id, send, ends)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=os.path.dirname(SIGNAL_PEER))
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p

    def finish(self, p):
        out, err = p.communicate(timeout=scaled(90))
        self.assertEqual(p.returncode, 0, out.decode()[-2000:] + err.decode() + self.h.text()[-5000:])
        return [json.loads(json.loads(ln)["text"]) for ln in out.decode().splitlines()
                if json.loads(ln)["ev"] == "msg"]

    def talk(self, peer_id, send, ends):
        return self.finish(self.page(peer_id, send, ends))

    def frames(self, frames):
        self.server._call("/__send", {"device": self.device_id, "frames": frames})

    def sessions(self):
        return len([c for c in self.server.connections() if "role=helper" in c["query"]])

    def count(self, message):
        return self.h.text().count(message)

    def check_memory(self):
        if not SANITIZED:
            self.assertLess(vm_hwm_kib(self.h.proc.pid), MAX_HWM_KIB, "peak resident set, KiB")
        return True

    def one_session_to_the_end(self):
        self.assertEqual(self.sessions(), 1)
        self.assertEqual(self.count("信令断开，重连中"), 0, self.h.text()[-3000:])
        code, _, err = self.h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)

    @staticmethod
    def served(msgs, chunk, n):
        ends = [m for m in msgs if m["t"] == "chunk_end"]
        if len(ends) != n or not all(m["ok"] for m in ends):
            return False
        data = b"".join(base64.b64decode(m["data_b64"]) for m in msgs if m["t"] == "chunk_part")
        return data == chunk * n

    # ---- rows ----

    def test_bad_signals_of_one_member_leave_the_others_served(self):
        chunk = os.urandom(256 << 10)
        self.cache("R1", {0: chunk})
        h = self.start()
        request = json.dumps({"t": "chunk_request", "release_id": "R1", "index": 0})
        n = 40
        honest = self.page("honest", [request] * n, n)
        h.wait_for(lambda: any(m["type"] == "offer" for m in self.server.texts("honest")),
                   scaled(20), "the honest offer")
        good = next(m for m in self.server.texts("honest") if m["type"] == "offer")["sdp"]
        no_ufrag = "\r\n".join(ln for ln in good.split("\r\n") if not ln.startswith("a=ice-ufrag"))
        offer = lambda who, sdp: {"text": json.dumps({"type": "offer", "from": who, "to": self.device_id, "sdp": sdp})}
        self.frames([
            offer("bad-sdp", "nonsense"),  # unreadable offer SDP
            offer("no-ufrag", no_ufrag),  # readable, refused as remote description
            offer("bad-answer", good),  # a connection, then an unreadable answer for it
            {"text": json.dumps({"type": "answer", "from": "bad-answer", "to": self.device_id, "sdp": "v=x"})},
            offer("bad-ice", good),  # a connection, then a candidate the stack refuses
            {"text": json.dumps({"type": "ice", "from": "bad-ice", "to": self.device_id,
                                 "candidate": "candidate:junk", "sdp_mid": "0", "sdp_mline_index": 0})},
        ])
        self.assertTrue(self.served(self.finish(honest), chunk, n))
        warns = [ln for ln in h.text().splitlines() if "WARN" in ln]
        offer_warns = [ln for ln in warns if "解析 offer SDP 失败" in ln]
        self.assertEqual(len(offer_warns), 2, warns)
        self.assertTrue(any("peer_id=bad-sdp" in ln and "e=invalid SDP" in ln for ln in offer_warns), offer_warns)
        self.assertTrue(any("peer_id=no-ufrag" in ln for ln in offer_warns), offer_warns)
        self.assertEqual(len([ln for ln in warns if "解析 answer SDP 失败" in ln and "peer_id=bad-answer" in ln]), 1)
        self.assertEqual(len([ln for ln in warns if "添加 ICE candidate 失败" in ln and "peer_id=bad-ice" in ln]), 1)
        answered = {m["to"] for m in self.server.texts(self.device_id) if m["type"] == "answer"}
        self.assertEqual(answered, {"honest", "bad-answer", "bad-ice"})
        self.assertEqual(self.count("helper 连接异常"), 0)
        # The released peers may come again: a second offer of bad-ice is answered.
        self.frames([offer("bad-ice", good)])
        h.wait_for(lambda: len([m for m in self.server.texts(self.device_id)
                                if m["type"] == "answer" and m["to"] == "bad-ice"]) == 2, scaled(10), "the second answer")
        self.one_session_to_the_end()

    def test_floods_of_waiting_candidates_and_rooms_stay_bounded(self):
        self.cache("R1", {0: b"x" * 1000})
        h = self.start()
        # A sanitized build, whose memory is not measured, gets a quarter of the rooms: still far
        # beyond the bounds, in a time it can answer them.
        batches = 5 if SANITIZED else 20
        # 300 candidates of 1 MiB from peers without a connection, then 20,000 peer_joined with
        # rooms of 16 KiB: held as they come, 300 MiB and 320 MiB.
        t0 = time.time()
        for batch in range(30):
            self.frames([{"text": json.dumps({"type": "ice", "from": "ice-%d" % (batch * 10 + i), "to": self.device_id,
                                              "candidate": "candidate:" + "c" * (1 << 20)})} for i in range(10)])
        room = "r" * (16 << 10)
        for batch in range(batches):
            self.frames([{"text": json.dumps({"type": "peer_joined", "peer_id": "p-%d" % (batch * 1000 + i),
                                              "room": room})} for i in range(1000)])
            self.check_memory()
        # Counted by the server: the replies carry the 16 KiB rooms, 320 MB in all.
        replies = lambda: self.server._call("/__count?device=%s&type=capability&to_prefix=p-"
                                            % self.device_id)["count"]
        h.wait_for(lambda: self.check_memory() and replies() == batches * 1000, scaled(60), "the capability replies")
        self.check_memory()
        self.assertGreaterEqual(self.count("PendingIce 已满，丢弃最早的 candidate"), 1)
        self.assertGreaterEqual(self.count("PeerRooms 已满，丢弃最早记录的房间"), 1)
        # Warnings per burst, not per item: the first at once, then at most one every 5 s while
        # the flood lasts, and one for what is left when it ends.
        most = (time.time() - t0) / 5 + 2
        self.assertLessEqual(self.count("PendingIce 已满"), most)
        self.assertLessEqual(self.count("PeerRooms 已满"), most)
        request = json.dumps({"t": "chunk_request", "release_id": "R1", "index": 0})
        self.assertTrue(self.served(self.talk("page", [request], 1), b"x" * 1000, 1))
        self.one_session_to_the_end()

    def test_unusable_turn_host_leaves_the_relay_out(self):
        self.cache("R1", {0: b"y" * 5000})
        h = self.start(env={"KEVANTOR_TURN_HOST": "127.0.0.1:3478", "KEVANTOR_TURN_USER": "u",
                            "KEVANTOR_TURN_PASS": "secret-pass-77"})
        request = json.dumps({"t": "chunk_request", "release_id": "R1", "index": 0})
        for page in ("page-1", "page-2"):
            self.assertTrue(self.served(self.talk(page, [request], 1), b"y" * 5000, 1))
        self.assertEqual(self.count("KEVANTOR_TURN_HOST 不可用，不使用 TURN 中继"), 2)  # one per connection
        self.assertEqual(self.count("WebRTC TURN 中继已启用"), 0)
        self.assertNotIn("secret-pass-77", h.text())
        self.one_session_to_the_end()

    def test_pages_that_vanish_without_peer_left_free_their_places(self):
        self.server.script({"no_peer_left": True})
        self.cache("R1", {0: b"z" * 3000})
        h = self.start()
        request = json.dumps({"t": "chunk_request", "release_id": "R1", "index": 0})
        for batch in range(MAX_PEERS // 8):
            pages = [self.page("gone-%d" % (batch * 8 + i), [request], 1) for i in range(8)]
            for p in pages:
                self.assertTrue(self.served(self.finish(p), b"z" * 3000, 1))
        self.assertEqual(self.count("peer 离开"), 0)
        h.wait_for(lambda: self.count("peer 连接已结束，释放") >= MAX_PEERS, scaled(60), "the released connections")
        self.assertTrue(self.served(self.talk("newcomer", [request], 1), b"z" * 3000, 1))
        self.assertEqual(self.count("peer 连接数已达上限"), 0)
        self.one_session_to_the_end()

    def test_connections_that_never_connect_are_released(self):
        # 64 offers whose pages went away before ICE could start fill every place; a minute after
        # their answers the places are free again.
        self.cache("R1", {0: b"s" * 2000})
        h = self.start()
        request = json.dumps({"t": "chunk_request", "release_id": "R1", "index": 0})
        self.assertTrue(self.served(self.talk("first", [request], 1), b"s" * 2000, 1))
        h.wait_for(lambda: self.count("peer_id=first") >= 1, scaled(10), "the first page's departure")
        sdp = next(m for m in self.server.texts("first") if m["type"] == "offer")["sdp"]
        offer = lambda who: {"text": json.dumps({"type": "offer", "from": who, "to": self.device_id, "sdp": sdp})}
        self.frames([offer("stale-%d" % i) for i in range(MAX_PEERS)] + [offer("late")])
        h.wait_for(lambda: self.count("peer 连接数已达上限，忽略 offer") == 1, scaled(20), "the full table")
        released = lambda: self.count("peer 连接超时未建立，释放") + self.count("peer 连接已结束，释放")
        h.wait_for(lambda: released() >= MAX_PEERS, 60 + scaled(30), "the stale connections' release")  # the grace
        self.assertEqual(self.count("peer 连接超时未建立，释放 peer_id=stale-"), self.count("peer 连接超时未建立，释放"))
        self.assertTrue(self.served(self.talk("newcomer", [request], 1), b"s" * 2000, 1))
        self.assertEqual(self.count("peer 连接数已达上限"), 1)
        self.one_session_to_the_end()

    def test_write_back_burst_is_announced_at_most_once_a_second(self):
        self.cache("R1", {0: b"w" * 100})
        h = self.start()
        # 300 write-backs into 50 releases (the helper creates a bounded number of release
        # directories per session for write-backs; 50 stay below it).
        n, releases = 300, 50
        send = []
        for i in range(n):
            rel, index = "W%d" % (i % releases), i // releases
            send.append(json.dumps({"t": "cache_put", "release_id": rel, "index": index, "part": 0, "total": 1,
                                    "data_b64": "AA=="}))
            send.append(json.dumps({"t": "cache_end", "release_id": rel, "index": index, "total": 1}))
        send.append(json.dumps({"t": "chunk_request", "release_id": "R1", "index": 0}))
        t0 = time.time()
        self.assertTrue(self.served(self.talk("writer", send, 1), b"w" * 100, 1))
        h.wait_for(lambda: self.count("网页回写 cache 落盘") == n, scaled(10), "the write-backs")
        whole = lambda: [m for m in self.server.texts(self.device_id)
                         if m["type"] == "capability" and not m.get("to") and not m.get("room")]
        # Nothing is lost: the last announcement holds every written-back release.
        h.wait_for(lambda: len(whole()[-1]["releases"]) == releases + 1
                   and all(len(v) == n // releases for k, v in whole()[-1]["releases"].items() if k != "R1"),
                   scaled(5), "the announcement of the last state")
        elapsed = time.time() - t0
        announcements = self.count("cache 更新，重新广播供片能力")
        self.assertGreaterEqual(announcements, 1)
        self.assertLessEqual(announcements, math.ceil(elapsed) + 1, (announcements, elapsed))
        self.assertEqual(len(whole()), announcements + 1)  # and the one at start-up
        self.one_session_to_the_end()


    def test_write_backs_into_existing_releases_announce_only_what_changed(self):
        # Many cached releases; each write-back into one of them re-announces the whole map and that
        # release's room, not the room of every release again.
        releases = 200
        for i in range(releases):
            self.cache("E%d" % i, {0: b"e"})
        h = self.start()
        in_rooms = lambda: [m for m in self.server.texts(self.device_id)
                            if m["type"] == "capability" and not m.get("to") and m.get("room")]
        h.wait_for(lambda: len(in_rooms()) == releases, scaled(20), "the start-up announcement")
        n = 20
        send = []
        for i in range(n):
            send.append(json.dumps({"t": "cache_put", "release_id": "E7", "index": 1 + i, "part": 0, "total": 1,
                                    "data_b64": "AA=="}))
            send.append(json.dumps({"t": "cache_end", "release_id": "E7", "index": 1 + i, "total": 1}))
        send.append(json.dumps({"t": "chunk_request", "release_id": "E7", "index": 0}))
        self.assertTrue(self.served(self.talk("writer", send, 1), b"e", 1))
        whole = lambda: [m for m in self.server.texts(self.device_id)
                         if m["type"] == "capability" and not m.get("to") and not m.get("room")]
        h.wait_for(lambda: len(whole()[-1]["releases"]["E7"]) == n + 1, scaled(10), "the last state announced")
        announcements = self.count("cache 更新，重新广播供片能力")
        later = in_rooms()[releases:]
        self.assertEqual(len(later), announcements, [m["room"] for m in later][:20])
        self.assertEqual({m["room"] for m in later}, {"rel:E7"})
        self.assertEqual(later[-1]["releases"], {"E7": list(range(n + 1))})
        self.one_session_to_the_end()

    def test_a_junk_flood_leaves_another_page_served_with_few_warnings(self):
        # 20,000 texts that are no message from one page, beside an honest page's requests: the
        # honest page is served whole, and the junk costs a few warning lines, not one per text.
        chunk = os.urandom(64 << 10)
        self.cache("R1", {0: chunk})
        h = self.start()
        request = json.dumps({"t": "chunk_request", "release_id": "R1", "index": 0})
        junk = self.page("junk", ["junk-%d" % i for i in range(20000)] + [request], 1)
        honest = self.page("honest", [request] * 10, 10)
        self.assertTrue(self.served(self.finish(honest), chunk, 10))
        self.assertTrue(self.served(self.finish(junk), chunk, 1))
        warns = [ln for ln in h.text().splitlines() if "DataChannel 非法消息，忽略" in ln]
        self.assertGreaterEqual(len(warns), 3)
        self.assertLess(len(warns), 30, len(warns))
        self.assertTrue(all("peer_id=junk" in ln for ln in warns), warns[:5])
        self.assertFalse([ln for ln in h.text().splitlines() if "消息积压" in ln and "peer_id=honest" in ln])
        self.one_session_to_the_end()



    def test_a_download_flood_from_one_page_is_refused_beside_an_honest_page(self):
        # 400 downloads from one page that each fail (this device never logged in): one at a time
        # for that page, the others refused at once; another page is served meanwhile.
        chunk = os.urandom(64 << 10)
        self.cache("R1", {0: chunk})
        self.start()
        n = 400
        download = json.dumps({"t": "download", "release_id": "no-such-release"})
        request = json.dumps({"t": "chunk_request", "release_id": "R1", "index": 0})
        downloader = self.page("downloader", [download] * n + [request], 1)
        honest = self.page("honest", [request] * 10, 10)
        self.assertTrue(self.served(self.finish(honest), chunk, 10))
        msgs = self.finish(downloader)
        self.assertTrue(self.served(msgs, chunk, 1))
        refused = [m for m in msgs if m == {"t": "error", "message": "下载请求被拒绝: 本页已有下载在排队或进行中"}]
        self.assertGreater(len(refused), n // 2, [m for m in msgs if m["t"] == "error"][:5])
        self.one_session_to_the_end()


class CtrlCTest(WebrtcTest):
    """Ctrl-C ends the helper at once in the states where it waits on the signalling server."""

    def test_ctrl_c_while_a_send_waits_on_a_stopped_server(self):
        chunk = os.urandom(15 << 20)
        self.cache("R1", {0: chunk})
        self.h = h = self.helper()
        h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts()), scaled(20), "the helper's start")
        request = {"type": "chunk_request_ws", "from": "web-1", "release_id": "R1", "index": 0, "bin": True}
        self.server._call("/__send", {"device": self.device_id, "frames": [{"text": json.dumps(request)}] * 4})
        # The server stops reading: 60 MiB of binary frames cannot all leave the socket buffers.
        self.server.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: self.server.proc.send_signal(signal.SIGCONT))
        h.wait_for(lambda: send_blocked(self.server.port), scaled(20), "the helper's send to wait on the server")
        code, took, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err + h.text()[-3000:])
        h.assert_stopped_within(self, took, 3)
        self.assertIn("helper 会话结束", h.text())
        self.assertNotIn("helper 连接异常", h.text())
        self.assertTrue(h.text().endswith("helper 已退出\n"))

    def test_ctrl_c_while_the_connect_hangs(self):
        # A listener that accepts and never answers the opening handshake.
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(4)
        self.addCleanup(srv.close)
        held = []
        threading.Thread(target=lambda: held.append(srv.accept()[0]), daemon=True).start()
        self.addCleanup(lambda: [c.close() for c in held])
        h = Helper(self, "ws://127.0.0.1:%d/ws" % srv.getsockname()[1])
        self.addCleanup(h.kill)
        h.wait_for(lambda: held and select.select(held, [], [], 0)[0], scaled(10), "the opening handshake")
        code, took, err = h.interrupt(timeout=scaled(20))
        self.assertEqual(code, 0, err)
        h.assert_stopped_within(self, took, 3)
        self.assertTrue(h.text().endswith("helper 已退出\n"))


if __name__ == "__main__":
    unittest.main()
