"""The webrtc command against hostile signalling servers that keep their TCP connection open but stop
taking part: one that sends half a frame and then nothing, one that stops reading while it floods
the helper with requests to answer, one that sends a frame a byte at a time. The helper notices, ends
the session and connects again, and Ctrl-C ends it at once. The servers are raw sockets on loopback,
written here. And a slow uplink: the fake signalling server reads the helper's connection at
300 KB/s while a 12 MiB fallback answer goes out; a page on a data channel is served meanwhile and
the session goes on (inside a loopback-only network namespace, with a node-datachannel page)."""
import base64
import hashlib
import json
import os
import signal
import socket
import threading
import time
import unittest

from kvtest import scaled
from test_webrtc import Helper, WebrtcTest
from test_webrtc_hostile_pages import PagePeer, request
from webrtc_support import in_netns, run_in_netns, send_blocked, send_queue

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def server_frame(text):
    """An unmasked text frame, as a server sends it (RFC 6455 section 5.2)."""
    data = text.encode()
    if len(data) < 126:
        return bytes([0x81, len(data)]) + data
    return bytes([0x81, 126]) + len(data).to_bytes(2, "big") + data


class HostileServer:
    """Accepts WebSocket connections on 127.0.0.1 and, after the 101 answer, never reads again.
    "half": sends the first 12 bytes of a 100-byte text frame and then nothing.
    "trickle": sends a 4,096-byte text frame's header, then one byte of it every 10 s.
    "flood": sends peer_joined signals as long as the helper takes them; its receive buffer is
    small, so the helper's answers soon fill the TCP window."""

    def __init__(self, mode):
        self.mode = mode
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if mode == "flood":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # inherited by accepted sockets
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.url = "ws://127.0.0.1:%d/ws" % self.port
        self.accepted = []  # times of the accepted connections
        self.half_sent_at = None  # when the first half frame went out
        self.queued_at = None  # when the helper's first connection last added to its send queue
        self.conns = []
        self.closed = False
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()
        if mode == "flood":
            threading.Thread(target=self._watch, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted.append(time.time())
                self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(scaled(60))
            request = b""
            while b"\r\n\r\n" not in request and len(request) < 65536:
                got = conn.recv(4096)
                if not got:
                    return
                request += got
            key = b""
            for line in request.split(b"\r\n"):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"sec-websocket-key":
                    key = value.strip()
            accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            if self.mode == "half":
                conn.sendall(bytes([0x81, 100]) + b"a" * 10)
                with self.lock:
                    self.half_sent_at = self.half_sent_at or time.time()
                return  # the socket stays open (kept in self.conns) and is never read
            if self.mode == "trickle":
                conn.sendall(bytes([0x81, 126]) + (4096).to_bytes(2, "big"))
                with self.lock:
                    self.half_sent_at = self.half_sent_at or time.time()
                for _ in range(4096):
                    for _ in range(100):
                        if self.closed:
                            return
                        time.sleep(0.1)
                    conn.sendall(b"a")
                return
            for i in range(200000):
                if self.closed:
                    return
                conn.sendall(server_frame(json.dumps({"type": "peer_joined", "peer_id": "web-%d" % i})))
        except OSError:
            pass

    def _watch(self):
        """Notes the last time the helper's end of the first connection took more bytes into its
        send queue: its send is stuck from then on, as nothing leaves the queue."""
        last = None
        while not self.closed:
            queued = send_queue(self.port)
            with self.lock:
                if len(self.accepted) > 1:
                    return
                if queued is not None and queued != last:
                    last, self.queued_at = queued, time.time()
            time.sleep(0.05)

    def connections(self):
        with self.lock:
            return len(self.accepted)

    def accepted_at(self, n):
        """When the nth connection (from 0) was accepted."""
        with self.lock:
            return self.accepted[n]

    def queue_still_for(self):
        """Seconds since the helper's send queue last grew (0 before it held anything)."""
        with self.lock:
            return time.time() - self.queued_at if self.queued_at else 0

    def close(self):
        self.closed = True
        self.sock.close()
        with self.lock:
            for c in self.conns:
                c.close()


class HostileServerTest(WebrtcTest):
    def hostile(self, mode):
        server = HostileServer(mode)
        self.addCleanup(server.close)
        return server

    def wait(self, pred, timeout, what, h):
        end = time.time() + timeout
        while time.time() < end:
            if pred():
                return time.time()
            if h.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError("timed out waiting for %s; output:\n%s" % (what, h.text()[-5000:]))

    def flooded_helper(self, server):
        """A helper with a long chunk list (each answer to a peer_joined is some 15 KB), stuck in a
        send once the server's window is full: its answers wait in its socket, and it takes no
        more frames."""
        self.cache("R1", {i: b"x" for i in range(3000)})
        h = self.helper(server.url)
        self.wait(lambda: send_blocked(server.port) and server.queue_still_for() > scaled(1), scaled(30),
                  "the helper's send to get stuck", h)
        return h

    def helper(self, url, *args, env=None):
        h = Helper(self, url, *args, env=env)
        self.addCleanup(h.kill)
        return h

    def test_half_a_frame_then_silence_ends_the_session(self):
        # The session's stats tick keeps restarting its read timeout; the keep-alive pings go
        # unanswered and the connection counts as dead after 30 s without a byte.
        server = self.hostile("half")
        h = self.helper(server.url)
        self.wait(lambda: "信令连接异常" in h.text(), 30 + scaled(15), "the dead connection to be noticed", h)
        warned = [ln for ln in h.text().splitlines() if "信令连接异常" in ln]
        self.assertIn("no frame received for 30 s", warned[0])
        self.wait(lambda: server.connections() >= 2, 3 + scaled(12), "the second connection", h)
        # From the half frame, the last byte the helper got, to the next connection: the idle limit
        # and the back-off.
        self.assertLess(server.accepted_at(1) - server.half_sent_at, 45)
        code, took, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)
        h.assert_stopped_within(self, took, 3)

    def test_a_trickled_frame_ends_the_session(self):
        # Each byte comes well within the idle limit, but no frame completes: as dead as silence.
        server = self.hostile("trickle")
        h = self.helper(server.url)
        self.wait(lambda: "信令连接异常" in h.text(), 30 + scaled(15), "the dead connection to be noticed", h)
        warned = [ln for ln in h.text().splitlines() if "信令连接异常" in ln]
        self.assertIn("no frame received for 30 s", warned[0])
        self.wait(lambda: server.connections() >= 2, 3 + scaled(12), "the second connection", h)
        self.assertLess(server.accepted_at(1) - server.half_sent_at, 45)
        code, took, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)
        h.assert_stopped_within(self, took, 3)

    def test_a_send_to_a_server_that_stops_reading_gives_up_after_its_deadline(self):
        server = self.hostile("flood")
        h = self.flooded_helper(server)
        self.wait(lambda: "信令连接异常" in h.text(), 20 + scaled(10), "the stuck send to give up", h)
        warned = [ln for ln in h.text().splitlines() if "信令连接异常" in ln]
        self.assertIn("send timed out after 20 s", warned[0])
        self.wait(lambda: server.connections() >= 2, 3 + scaled(12), "the second connection", h)
        # From the stuck send (the last bytes into the helper's send queue; it may go on answering
        # frames it had taken for a while after the server stopped) to the next connection: the
        # send deadline and the back-off.
        with server.lock:
            stuck = server.queued_at
        self.assertLess(server.accepted_at(1) - stuck, 40)
        code, _, err = h.interrupt(timeout=scaled(30))
        self.assertEqual(code, 0, err)

    def test_ctrl_c_while_a_send_is_stuck(self):
        server = self.hostile("flood")
        h = self.flooded_helper(server)
        code, took, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err + h.text()[-3000:])
        h.assert_stopped_within(self, took, 3)
        self.assertTrue(h.text().endswith("helper 已退出\n"))


class SlowUplinkTest(unittest.TestCase):
    def test_in_namespace(self):
        if not in_netns():
            run_in_netns(self, "test_webrtc_hostile_server", "SlowUplinkInNamespace", timeout=scaled(300))


class SlowUplinkInNamespace(WebrtcTest):
    def setUp(self):
        if not in_netns():
            self.skipTest("runs inside the namespace that SlowUplinkTest creates")
        super().setUp()

    def test_a_page_is_served_while_a_big_fallback_answer_crawls_out(self):
        big = os.urandom(12 << 20)
        small = {i: os.urandom(256 << 10) for i in range(1, 5)}
        self.cache("R1", {**small, 7: big})
        h = self.helper()
        me = self.device_id
        h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts(me)), scaled(20),
                   "the helper's start")
        # The page connects and is served before the uplink slows down (its signalling shares the
        # helper's connection), then asks again while the big answer is under way.
        page = PagePeer(self, self.server.url, me, "dc-page", [request("R1", 1)], 5,
                        send_on_usr2=[request("R1", i) for i in range(1, 5)])
        page.wait_for(lambda m: any(x["t"] == "chunk_end" for x in m), scaled(60), "the page's first chunk")
        self.server.script({"throttle_bps": 300_000})
        self.server.send(me, {"type": "chunk_request_ws", "from": "web-slow", "release_id": "R1", "index": 7,
                              "bin": True, "room": ""})
        h.wait_for(lambda: send_blocked(self.server.port), scaled(30), "the big answer to fill the uplink")
        page.proc.send_signal(signal.SIGUSR2)
        page.wait_for(lambda m: sum(x["t"] == "chunk_end" for x in m) == 5, scaled(60),
                      "the page's chunks during the big answer")
        binaries = lambda: [f for f in self.server.frames() if f["kind"] == "binary"]
        self.assertEqual(binaries(), [], "the big answer was already through: the case shows nothing")
        msgs = page.got()
        self.assertEqual([m["ok"] for m in msgs if m["t"] == "chunk_end"], [True] * 5)
        for i in range(1, 5):
            data = b"".join(base64.b64decode(m["data_b64"]) for m in msgs if m["t"] == "chunk_part" and m["index"] == i)
            self.assertEqual(data, small[i] * (2 if i == 1 else 1), "chunk %d" % i)
        # The answer goes out whole, however long it takes: no send deadline, no new session.
        h.wait_for(lambda: binaries(), scaled(120), "the big answer")
        frame = base64.b64decode(binaries()[0]["b64"])
        head = bytes([0xB1, 0, 8]) + b"web-slow" + (7).to_bytes(4, "big")
        self.assertEqual(frame[:len(head)], head)
        self.assertEqual(frame[len(head):], big)
        self.assertNotIn("信令连接异常", h.text())
        self.assertEqual(len([c for c in self.server.connections() if not c["refused"]]), 2)  # helper, page
        code, took, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)
        h.assert_stopped_within(self, took, 3)


if __name__ == "__main__":
    unittest.main()
