"""The webrtc command against the fake signalling server (tests/fake_signal): start-up messages,
refusals and back-off, quiet and closing servers, Ctrl-C, the WebSocket fallback and a
node-datachannel peer."""
import base64
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

from kvtest import SANITIZED, SOURCE_DIR, BinaryTest, first_line, scaled
from webrtc_support import run_in_netns

FAKE_SIGNAL = os.path.join(SOURCE_DIR, "tests", "fake_signal", "fake_signal.mjs")
SIGNAL_PEER = os.path.join(SOURCE_DIR, "tests", "interop", "signal_peer.mjs")


class FakeSignal:
    """The fake signalling server as a child process on a kernel-chosen loopback port."""

    def __init__(self):
        self.proc = subprocess.Popen(["node", FAKE_SIGNAL], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = first_line(self.proc, scaled(20), "the fake signal server").decode()
        if not line.startswith("LISTENING "):
            self.proc.kill()
            raise RuntimeError("fake signal server did not start: " + self.proc.stderr.read().decode())
        self.port = int(line.split()[1])
        self.http = "http://127.0.0.1:%d" % self.port
        self.url = "ws://127.0.0.1:%d/ws" % self.port

    def _call(self, path, obj=None):
        data = None if obj is None else json.dumps(obj).encode()
        req = urllib.request.Request(self.http + path, data=data, method="GET" if obj is None else "POST")
        with urllib.request.urlopen(req, timeout=scaled(10)) as r:
            return json.loads(r.read())

    def frames(self):
        return self._call("/__frames")

    def texts(self, device=None):
        return [json.loads(f["text"]) for f in self.frames()
                if f["kind"] == "text" and (device is None or f["device"] == device)]

    def connections(self):
        return self._call("/__connections")

    def script(self, obj):
        self._call("/__script", obj)

    def send(self, device, obj):
        self._call("/__send", {"device": device, "text": json.dumps(obj)})

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=scaled(10))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class Helper:
    """A running `webrtc` command; its output is collected by a reader thread."""

    def __init__(self, test, url, *args, env=None):
        e = dict(test.env)
        e.update(env or {})
        self.proc = subprocess.Popen([os.environ["KV_BIN"], "webrtc", url, *args], env=e, cwd=test.tmp,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = []
        self.stopped_at = None  # when the helper's last line ("helper 已退出") arrived
        self._t = threading.Thread(target=self._read, daemon=True)
        self._t.start()

    def _read(self):
        for line in self.proc.stdout:
            self.out.append(line.decode(errors="replace"))
            if self.out[-1] == "helper 已退出\n":
                self.stopped_at = time.time()

    def text(self):
        return "".join(self.out)

    def wait_for(self, pred, timeout, what):
        """Polls `pred` until it holds; fails after `timeout` seconds (a test's bound: scaled) or
        once the helper has exited."""
        end = time.time() + timeout
        while time.time() < end:
            if pred():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s; output:\n%s" % (what, self.text()))

    def interrupt(self, timeout):
        """SIGINT, then the exit code, the seconds it took and stderr; killed after `timeout`
        seconds (a test's bound: scaled)."""
        t0 = time.time()
        self.proc.send_signal(signal.SIGINT)
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        took = time.time() - t0
        self._t.join(timeout=scaled(5))
        self.stopped_in = None if self.stopped_at is None else self.stopped_at - t0
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stderr.close()
        return code, took, err

    def assert_stopped_within(self, test, took, bound, msg=None):
        """After interrupt(): the helper had stopped (its last line out) within `bound` seconds of
        Ctrl-C, and its process had exited within them too. Under a sanitizer the process's exit is
        left out: the leak check and teardown at exit take seconds more on a loaded machine, while
        interrupt()'s own time-out still bounds them."""
        test.assertIsNotNone(self.stopped_in, msg or "the helper did not print its last line")
        test.assertLess(self.stopped_in, bound, msg)
        if not SANITIZED:
            test.assertLess(took, bound, msg)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._t.join(timeout=scaled(5))
        self.proc.stdout.close()
        if not self.proc.stderr.closed:
            self.proc.stderr.close()


class WebrtcTest(BinaryTest):
    def setUp(self):
        super().setUp()
        self.server = FakeSignal()
        self.addCleanup(self.server.close)
        r = self.run_bin("init")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("config.json")) as f:
            self.device_id = json.load(f)["device_id"]

    def helper(self, *args, env=None):
        h = Helper(self, self.server.url, *args, env=env)
        self.addCleanup(h.kill)
        return h

    def cache(self, release, chunks):
        d = self.path("cache", release)
        os.makedirs(d, exist_ok=True)
        for index, data in chunks.items():
            with open(os.path.join(d, "%06d.part" % index), "wb") as f:
                f.write(data)

    def log_lines(self, h, message):
        return [ln for ln in h.text().splitlines() if message in ln]


class StartupTest(WebrtcTest):
    def test_bad_url_fails_before_touching_the_disk(self):
        shutil.rmtree(self.data)
        for url in ("tcp://x", "WS://x", "ws:/x", ""):
            r = self.run_bin("webrtc", url)
            self.assertEqual(r.returncode, 1, url)
            self.assertIn("信令地址必须是 ws:// 或 wss://", r.stderr.decode(), url)
            self.assertEqual(r.stdout, b"", url)
            self.assertFalse(os.path.exists(self.data), url)

    def test_helper_joins_subscribes_announces_and_stops_on_ctrl_c(self):
        self.cache("R1", {0: b"a" * 10, 2: b"b" * 10})
        os.makedirs(self.path("cache", "R2"))  # no chunk file: subscribed, not announced
        helper_id = self.device_id + "-pc1"
        h = self.helper(env={"KEVANTOR_HELPER_SUFFIX": "pc 1!"})
        h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts()), scaled(20), "the first stats")
        self.assertIn("WebRTC helper: device_id=%s room=kevantor role=helper\n" % helper_id, h.text())
        self.assertIn("信令: %s\n" % self.server.url, h.text())
        conn = self.server.connections()
        self.assertEqual(conn, [{"query": "room=kevantor&device=%s&role=helper" % helper_id, "refused": False}])

        msgs = self.server.texts(helper_id)
        self.assertEqual(msgs[0], {"type": "join", "room": "kevantor", "device_id": helper_id, "role": "helper"})
        self.assertEqual(msgs[1]["type"], "subscribe")
        self.assertEqual(sorted(msgs[1]["rooms"]), ["rel:R1", "rel:R2"])
        self.assertEqual(msgs[2], {"type": "capability", "from": helper_id, "releases": {"R1": [0, 2]}})
        self.assertEqual(msgs[3], {"type": "capability", "from": helper_id, "releases": {"R1": [0, 2]},
                                   "room": "rel:R1"})
        stats = [m for m in msgs if m["type"] == "stats"]
        self.assertEqual(stats[0], {"type": "stats", "from": helper_id, "given": 0, "taken": 0, "caps": {"R1": [0, 2]}})
        h.wait_for(lambda: len([m for m in self.server.texts(helper_id) if m["type"] == "stats"]) >= 2, scaled(5),
                   "the per-release stats")
        stats = [m for m in self.server.texts(helper_id) if m["type"] == "stats"]
        self.assertEqual(stats[1]["room"], "rel:R1")
        self.assertEqual(len(self.log_lines(h, "订阅种子房间供片")), 1)
        self.assertIn("rooms=2", self.log_lines(h, "订阅种子房间供片")[0])
        self.assertIn("releases=1", self.log_lines(h, "宣告本机供片能力")[0])

        code, took, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)
        h.assert_stopped_within(self, took, 1.5)
        self.assertTrue(h.text().endswith("helper 已退出\n"), h.text())
        self.assertEqual(len(self.log_lines(h, "helper 会话结束")), 1)
        self.assertEqual(self.log_lines(h, "信令断开，重连中"), [])

    def test_fetcher_sends_no_subscription_announcement_or_stats(self):
        self.cache("R1", {0: b"a"})
        h = self.helper("--role", "fetcher", "--room", "r 1")
        h.wait_for(lambda: len(self.server.texts()) >= 1, scaled(20), "the join")
        time.sleep(scaled(1))  # room for anything else it would send right after the join
        self.assertEqual(self.server.texts(), [{"type": "join", "room": "r 1", "device_id": self.device_id,
                                                "role": "fetcher"}])
        self.assertEqual(self.server.connections()[0]["query"],
                         "room=r%%201&device=%s&role=fetcher" % self.device_id)
        code, _, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)


class ReconnectTest(WebrtcTest):
    def test_refusals_are_reported_and_backed_off(self):
        self.server.script({"refuse": [{"status": 403, "body": "no"}, {"status": 599}]})
        h = self.helper()
        # The two back-offs and the machine's share.
        h.wait_for(lambda: len([c for c in self.server.connections() if not c["refused"]]) == 1,
                   3 + 6 + scaled(16), "the third, accepted connection")
        warns = self.log_lines(h, "helper 连接异常")
        self.assertEqual(len(warns), 2, h.text())
        self.assertIn("e=信令握手失败: HTTP 403 Forbidden no", warns[0])
        self.assertIn("e=信令握手失败: HTTP 599 <unknown status code> ", warns[1])
        backoffs = self.log_lines(h, "信令断开，重连中")
        self.assertIn("backoff=3 attempt=1", backoffs[0])
        self.assertIn("backoff=6 attempt=2", backoffs[1])
        code, _, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)

    def test_close_frame_ends_the_session_and_ctrl_c_waits_for_the_pause(self):
        self.server.script({"close_after_ms": 300})
        h = self.helper()
        h.wait_for(lambda: self.log_lines(h, "信令断开，重连中"), scaled(10), "the end of the session")
        self.assertEqual(len(self.log_lines(h, "helper 会话结束")), 1)
        self.assertEqual(self.log_lines(h, "helper 连接异常"), [])
        code, took, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)
        self.assertGreater(took, 1.0)  # the 3 s pause is not cut short
        self.assertEqual(len(self.server.connections()), 1)  # and no session follows it
        self.assertTrue(h.text().endswith("helper 已退出\n"))

    def test_quiet_server_keeps_the_session(self):
        # Ticks end a pass every 5 s and each pass restarts the 20 s read timeout, so a server that
        # sends nothing does not make the helper reconnect.
        self.server.script({"silent": True})
        h = self.helper()
        h.wait_for(lambda: self.server.connections(), scaled(20), "the connection")
        time.sleep(20 + scaled(2))  # past the read timeout, with room for a reconnect to show
        self.assertEqual(len(self.server.connections()), 1)
        self.assertEqual(self.log_lines(h, "无响应"), [])
        code, _, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)


class FallbackTest(WebrtcTest):
    def test_chunk_request_ws(self):
        chunk = bytes(range(256)) * 4
        self.cache("R1", {3: chunk})
        h = self.helper()
        h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts()), scaled(20), "the first stats")
        requester = "web-1"
        for index, binary in ((3, True), (3, False), (9, True), (9, False)):
            self.server.send(self.device_id, {"type": "chunk_request_ws", "from": requester, "release_id": "R1",
                                              "index": index, "bin": binary, "room": "rel:R1"})
        h.wait_for(lambda: len([m for m in self.server.texts() if m["type"] == "chunk_data_ws"]) == 3, scaled(10),
                   "three text replies")
        binaries = [base64.b64decode(f["b64"]) for f in self.server.frames() if f["kind"] == "binary"]
        rid = requester.encode()
        self.assertEqual(binaries, [b"\xb1" + struct.pack(">H", len(rid)) + rid + struct.pack(">I", 3) + chunk])
        replies = [m for m in self.server.texts() if m["type"] == "chunk_data_ws"]
        base = {"type": "chunk_data_ws", "from": self.device_id, "to": requester, "release_id": "R1",
                "part": 0, "total": 1, "room": "rel:R1"}
        self.assertEqual(replies[0], dict(base, index=3, data_b64=base64.b64encode(chunk).decode(), ok=True))
        self.assertEqual(replies[1], dict(base, index=9, data_b64="", ok=False))
        self.assertEqual(replies[2], dict(base, index=9, data_b64="", ok=False))
        # Both served copies are counted in the next stats.
        h.wait_for(lambda: any(m["type"] == "stats" and m["given"] == 2 * len(chunk) for m in self.server.texts()),
                   5 + scaled(3), "stats with the served bytes")  # the next stats tick
        code, _, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)


class SignalTest(WebrtcTest):
    def test_queries_joins_departures_and_bad_frames(self):
        self.cache("R1", {0: b"a", 2: b"b"})
        self.cache("R2", {5: b"c"})
        h = self.helper()
        h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts()), scaled(20), "the first stats")
        me = self.device_id
        for msg in ({"type": "query", "from": "p1", "release_id": "R1", "room": "lobby"},
                    {"type": "query", "from": "p1", "release_id": "R1", "room": "rel:R9"},
                    {"type": "peer_joined", "peer_id": "p2", "room": "rel:R3"},
                    {"type": "peer_joined", "peer_id": "p3", "room": "rel:R2"},
                    {"type": "subscribed", "rooms": []},
                    {"type": "snapshot"},
                    {"type": "nope"},
                    {"type": "answer", "from": "p4", "to": me, "sdp": "v=0"},
                    {"type": "capability", "from": "p5", "releases": {}},
                    {"type": "peer_left", "peer_id": "p9"},
                    {"type": "query", "from": "p6", "release_id": "R2", "to": "someone-else"}):
            self.server.send(me, msg)
        self.server._call("/__send", {"device": me, "text": "not json"})
        h.wait_for(lambda: len([m for m in self.server.texts(me) if m["type"] == "capability" and m.get("to")]) == 5,
                   scaled(10), "five capability replies")
        replies = [m for m in self.server.texts(me) if m["type"] == "capability" and m.get("to")]
        cap = lambda to, releases, room=None: dict({"type": "capability", "from": me, "to": to, "releases": releases},
                                                    **({"room": room} if room else {}))
        everything = {"R1": [0, 2], "R2": [5]}
        self.assertEqual(replies, [cap("p1", everything, "lobby"), cap("p1", {"R1": [0, 2]}, "rel:R9"),
                                   cap("p2", {"R3": []}, "rel:R3"), cap("p3", {"R2": [5]}, "rel:R2"),
                                   cap("p6", everything)])
        # The frame that is not JSON went last: once it is warned of, every frame before it was taken.
        h.wait_for(lambda: len(self.log_lines(h, "非法信令消息")) >= 2, scaled(10), "the second bad frame's warning")
        self.assertEqual(len(self.log_lines(h, "非法信令消息")), 2, h.text())
        self.assertIn("peer_id=p9", self.log_lines(h, "peer 离开")[0])
        self.assertEqual(len(self.server.connections()), 1)  # nothing of this ended the session
        code, _, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)


class PeerTest(unittest.TestCase):
    """A node-datachannel fetcher offers to the helper through the fake server. Runs inside a
    loopback-only network namespace, so that ICE gathers on 127.0.0.1 only and the public STUN names
    fail at once."""

    def test_node_datachannel_peer_opens_a_channel(self):
        if os.environ.get("KV_IN_NETNS") != "1":
            run_in_netns(self, "test_webrtc", "PeerInNamespace", timeout=scaled(120))


class PeerInNamespace(WebrtcTest):
    def setUp(self):
        if os.environ.get("KV_IN_NETNS") != "1":
            self.skipTest("runs inside the namespace that PeerTest creates")
        super().setUp()

    def test_offer_answer_trickle_open(self):
        h = self.helper()
        h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts()), scaled(20), "the helper's start")
        # ice-first: the candidates reach the helper before the offer and wait for it.
        for peer_id, mode in (("page-1", "offer-first"), ("page-2", "ice-first")):
            peer = subprocess.run(["node", SIGNAL_PEER, self.server.url, self.device_id, peer_id, mode],
                                  capture_output=True, timeout=scaled(60), cwd=os.path.dirname(SIGNAL_PEER))
            events = [json.loads(ln)["ev"] for ln in peer.stdout.decode().splitlines()]
            self.assertEqual(peer.returncode, 0, mode + peer.stdout.decode() + peer.stderr.decode() + h.text())
            self.assertIn("answer", events)
            self.assertIn("remote_candidate", events)
            self.assertEqual(events[-1], "open")
            got = [m for m in self.server.texts(peer_id) if m["type"] in ("offer", "ice")]
            if mode == "ice-first":
                self.assertEqual(got[0]["type"], "ice")
                self.assertIn("offer", [m["type"] for m in got])
            mine = [m for m in self.server.texts(self.device_id) if m.get("to") == peer_id]
            kinds = [m["type"] for m in mine if m["type"] in ("answer", "ice")]
            self.assertEqual(kinds[0], "answer")  # the answer leaves before the first candidate
            ice = [m for m in mine if m["type"] == "ice"]
            self.assertTrue(ice and all(m["room"] == "kevantor" for m in ice), ice)
        code, _, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)

    def test_fetcher_offers_to_a_peer_that_joins(self):
        h = self.helper("--role", "fetcher")
        h.wait_for(lambda: self.server.texts(self.device_id), scaled(20), "the helper's join")
        peer = subprocess.run(["node", SIGNAL_PEER, self.server.url, self.device_id, "page-3", "answer"],
                              capture_output=True, timeout=scaled(60), cwd=os.path.dirname(SIGNAL_PEER))
        lines = [json.loads(ln) for ln in peer.stdout.decode().splitlines()]
        self.assertEqual(peer.returncode, 0, peer.stdout.decode() + peer.stderr.decode() + h.text())
        self.assertEqual(lines[0]["ev"], "offer")
        self.assertEqual(lines[-1], {"ev": "open", "label": "kevantor-chunks"})
        mine = [m for m in self.server.texts(self.device_id) if m["type"] in ("offer", "ice")]
        self.assertEqual(mine[0], {"type": "offer", "from": self.device_id, "to": "page-3", "sdp": mine[0]["sdp"],
                                   "room": "kevantor"})
        self.assertEqual(len([m for m in mine if m["type"] == "offer"]), 1)
        code, _, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)

    def test_chunks_served_and_written_back_over_the_channel(self):
        # Served: an empty chunk, one of a part and a byte, one of 1 MiB (the send buffer fills and
        # drains on the way), and a missing one. Written back: index 4 in three parts sent out of
        # order. Before all of it a text that is no message, which must leave the session going.
        sizes = {0: 0, 1: 3073, 2: 1 << 20}
        chunks = {i: os.urandom(n) for i, n in sizes.items()}
        self.cache("R1", chunks)
        back = os.urandom(2 * 3072 + 5)
        sent_parts = [back[:3072], back[3072:6144], back[6144:]]
        h = self.helper()
        h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts()), scaled(20), "the helper's start")

        put = lambda part, total: json.dumps({"t": "cache_put", "release_id": "R1", "index": 4, "part": part,
                                              "total": total, "data_b64": base64.b64encode(sent_parts[part]).decode()})
        req = lambda index: json.dumps({"t": "chunk_request", "release_id": "R1", "index": index})
        send = ["not a message", '{"t":"nope"}', put(2, 3), put(0, 3), put(1, 3),
                json.dumps({"t": "cache_end", "release_id": "R1", "index": 4, "total": 3}),
                req(0), req(1), req(2), req(3), req(4)]
        plan = os.path.join(self.tmp, "plan.json")
        with open(plan, "w") as f:
            json.dump({"send": send, "ends": 5}, f)
        peer = subprocess.run(["node", SIGNAL_PEER, self.server.url, self.device_id, "page-4", "talk", plan],
                              capture_output=True, timeout=scaled(90), cwd=os.path.dirname(SIGNAL_PEER))
        self.assertEqual(peer.returncode, 0, peer.stdout.decode()[-2000:] + peer.stderr.decode() + h.text())
        got = [json.loads(json.loads(ln)["text"]) for ln in peer.stdout.decode().splitlines()
               if json.loads(ln)["ev"] == "msg"]

        # The answers come in request order: each chunk's parts, numbered from 0, then its end mark.
        with open(self.path("cache", "R1", "000004.part"), "rb") as f:
            self.assertEqual(f.read(), back)
        expect = {**chunks, 4: back}
        for index in (0, 1, 2, 4):
            data = expect[index]
            n = (len(data) + 3071) // 3072
            parts = [m for m in got if m["t"] == "chunk_part" and m["index"] == index]
            self.assertEqual([m["part"] for m in parts], list(range(n)), index)
            self.assertTrue(all(m["total"] == n and m["release_id"] == "R1" for m in parts), index)
            self.assertEqual(b"".join(base64.b64decode(m["data_b64"]) for m in parts), data, index)
        ends = [m for m in got if m["t"] == "chunk_end"]
        self.assertEqual(ends, [{"t": "chunk_end", "release_id": "R1", "index": i, "ok": i != 3} for i in range(5)])
        self.assertEqual([m["t"] for m in got if m["t"] not in ("chunk_part", "chunk_end")], [])
        order = [(m["index"], m["t"]) for m in got]
        self.assertEqual(order, sorted(order, key=lambda k: (k[0], k[1] == "chunk_end")))

        self.assertEqual(len(self.log_lines(h, "DataChannel 非法消息，忽略")), 2, h.text())
        self.assertIn("bytes=%d" % len(back), self.log_lines(h, "网页回写 cache 落盘")[0])
        h.wait_for(lambda: self.log_lines(h, "cache 更新，重新广播供片能力"), scaled(5), "the re-announcement")
        caps = [m for m in self.server.texts(self.device_id) if m["type"] == "capability" and not m.get("to")]
        self.assertEqual(caps[-2:], [
            {"type": "capability", "from": self.device_id, "releases": {"R1": [0, 1, 2, 4]}},
            {"type": "capability", "from": self.device_id, "releases": {"R1": [0, 1, 2, 4]}, "room": "rel:R1"}])
        # One session throughout.
        self.assertEqual(len([c for c in self.server.connections() if "role=helper" in c["query"]]), 1)
        self.assertEqual(self.log_lines(h, "信令断开，重连中"), [])
        code, _, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)

    def test_unparsable_offer_is_warned_and_the_session_goes_on(self):
        # One peer's bad offer costs that peer its connection, not every page the helper serves.
        h = self.helper()
        h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts()), scaled(20), "the helper's start")
        self.server.send(self.device_id, {"type": "offer", "from": "p1", "to": self.device_id, "sdp": "nonsense"})
        h.wait_for(lambda: self.log_lines(h, "解析 offer SDP 失败"), scaled(10), "the warning")
        warning = self.log_lines(h, "解析 offer SDP 失败")[0]
        self.assertIn("WARN", warning)
        self.assertIn("peer_id=p1", warning)
        self.assertIn("e=invalid SDP", warning)
        self.server.send(self.device_id, {"type": "chunk_request_ws", "from": "web-1", "release_id": "R1", "index": 0})
        h.wait_for(lambda: any(m["type"] == "chunk_data_ws" for m in self.server.texts(self.device_id)), scaled(10),
                   "the next signal's reply in the same session")
        self.assertEqual(self.log_lines(h, "helper 连接异常"), [])
        self.assertEqual(self.log_lines(h, "信令断开，重连中"), [])
        code, _, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)

if __name__ == "__main__":
    unittest.main()
