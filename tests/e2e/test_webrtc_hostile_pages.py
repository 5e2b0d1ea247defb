"""The webrtc command serving several pages at once while some of them misbehave: one stops reading
for good (its process frozen), one reads in short bursts, one floods requests. An honest page in the
same room still gets its chunks, whole and promptly, and the helper's memory stays bounded. Ctrl-C
during a page-requested download ends the helper at once, with no bundle left behind. A fallback
reply beyond the WebSocket message cap is answered with ok false and not counted. Inside a
loopback-only network namespace, with node-datachannel pages."""
import base64
import json
import os
import re
import signal
import subprocess
import threading
import time
import unittest

from kvtest import RELEASE, SANITIZED, ReleaseTest, scaled
from test_webrtc import FakeSignal, Helper
from webrtc_support import SIGNAL_PEER, in_netns, run_in_netns, stopped

BIG = 1 << 20
# Generous: an honest page alone gets four chunks within a second or two of its channel's opening.
# Measured from there, so that the page's start and connection on a busy machine do not count; and
# kept below what waiting behind the others would cost.
HONEST_BOUND = 20
MAX_HWM_KIB = 250 * 1024


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


def request(release, index):
    return json.dumps({"t": "chunk_request", "release_id": release, "index": index})


class PagePeer:
    """A node-datachannel page in "talk" mode; its messages are collected as they arrive, and the
    times its channel opened and its last end mark arrived."""

    def __init__(self, test, url, helper, me, send, ends, **plan_extra):
        plan = os.path.join(test.tmp, me + ".json")
        with open(plan, "w") as f:
            json.dump(dict({"send": send, "ends": ends}, **plan_extra), f)
        self.proc = subprocess.Popen(["node", SIGNAL_PEER, url, helper, me, "talk", plan], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, cwd=os.path.dirname(SIGNAL_PEER))
        test.addCleanup(self.close)
        self.lock = threading.Lock()
        self.msgs = []
        self.opened_at = self.last_end_at = None
        self.eof = False
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue  # the last line of a page killed while frozen mid-write
            if ev["ev"] == "open":
                self.opened_at = time.time()
            elif ev["ev"] == "msg":
                msg = json.loads(ev["text"])
                with self.lock:
                    self.msgs.append(msg)
                if msg.get("t") == "chunk_end":
                    self.last_end_at = time.time()
        self.eof = True

    def wait(self, timeout):
        """The exit code, once every line the page printed has been read."""
        code = self.proc.wait(timeout=timeout)
        self.t.join(timeout=scaled(60))  # bounded: the page has exited, its pipe ends
        assert not self.t.is_alive(), "the page's output was not read to its end"
        return code

    def got(self):
        with self.lock:
            return list(self.msgs)

    def wait_for(self, pred, timeout, what):
        end = time.time() + timeout
        while time.time() < end:
            ended = self.eof
            if pred(self.got()):
                return
            if ended:
                raise AssertionError("the page exited (%s) before %s" % (self.proc.poll(), what))
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
        self.proc.wait()
        self.t.join(timeout=scaled(5))
        self.proc.stdout.close()


class HostilePagesTest(unittest.TestCase):
    def test_in_namespace(self):
        if not in_netns():
            run_in_netns(self, "test_webrtc_hostile_pages", "HostilePagesInNamespace", timeout=scaled(300))


class HostilePagesInNamespace(ReleaseTest):
    def setUp(self):
        if not in_netns():
            self.skipTest("runs inside the namespace that HostilePagesTest creates")
        super().setUp()
        self.server = FakeSignal()
        self.addCleanup(self.server.close)
        self.data, self.me = self.device("helper")
        self.chunks = {0: os.urandom(BIG)}
        self.chunks.update({i: os.urandom(256 << 10) for i in range(1, 5)})
        self.chunks[9] = os.urandom(3000)
        os.makedirs(os.path.join(self.data, "cache", "R1"))
        for i, b in self.chunks.items():
            with open(os.path.join(self.data, "cache", "R1", "%06d.part" % i), "wb") as f:
                f.write(b)
        self.h = Helper(self, self.server.url, env={"KEVANTOR_P2P_DATA": self.data})
        self.addCleanup(self.h.kill)
        self.h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts(self.me)), scaled(20),
                        "the helper's start")

    def page(self, me, send, ends, **plan_extra):
        return PagePeer(self, self.server.url, self.me, me, send, ends, **plan_extra)

    def test_an_honest_page_is_served_while_others_misbehave(self):
        # Stopped: asks for 20 large chunks, reads a few parts, then its process freezes (itself, at
        # that point, whatever the machine's speed).
        frozen = self.page("frozen", [request("R1", 0)] * 20, 20, stop_after=50)
        self.h.wait_for(lambda: stopped(frozen.proc.pid), scaled(30), "the frozen page's first parts")
        # Trickling: runs for 150 ms every 2 s.
        trickle = self.page("trickle", [request("R1", 0)] * 20, 20)
        trickle.wait_for(lambda m: len(m) >= 10, scaled(30), "the trickling page's first parts")
        stop = threading.Event()

        def trickling():
            while not stop.is_set():
                trickle.proc.send_signal(signal.SIGSTOP)
                if stop.wait(2):
                    break
                trickle.proc.send_signal(signal.SIGCONT)
                stop.wait(0.15)
            trickle.proc.send_signal(signal.SIGCONT)
        t = threading.Thread(target=trickling, daemon=True)
        t.start()
        self.addCleanup(t.join)
        self.addCleanup(stop.set)
        # Flooding: two thousand requests at once, read as fast as they come.
        flood = self.page("flood", [request("R1", 9)] * 2000, 2000)

        honest = self.page("honest", [request("R1", i) for i in range(1, 5)], 4)
        self.assertEqual(honest.wait(scaled(60)), 0)
        took = honest.last_end_at - honest.opened_at
        msgs = honest.got()
        for i in range(1, 5):
            parts = [m for m in msgs if m["t"] == "chunk_part" and m["index"] == i]
            self.assertEqual([p["part"] for p in parts], list(range(86)), "chunk %d" % i)
            self.assertEqual(b"".join(base64.b64decode(p["data_b64"]) for p in parts), self.chunks[i])
        self.assertEqual([m["ok"] for m in msgs if m["t"] == "chunk_end"], [True] * 4)
        self.assertLess(took, HONEST_BOUND, "the honest page waited for the others")

        # The flood is served in full: every one of its requests for a chunk that is there, in
        # order (the bound on waiting requests leaves room for far more).
        self.assertEqual(flood.wait(scaled(180)), 0)
        ends = [m for m in flood.got() if m["t"] == "chunk_end"]
        self.assertEqual(len(ends), 2000)
        self.assertTrue(all(e["ok"] for e in ends), "a chunk that is there was answered as missing")

        # The frozen page is given up after the stall limit (10 s after it froze): one warning for
        # the chunk under way and one counting those queued behind it, not a line per part or per
        # request. Counted in the helper's whole output, once it has stopped, and for the frozen
        # page alone: on a loaded machine the trickling one may be given up too.
        self.h.wait_for(lambda: any("ChunkEnd 发送失败" in ln and "peer_id=frozen" in ln
                                    for ln in self.h.text().splitlines()),
                        10 + scaled(20), "the frozen page given up")

        # A sanitizer's shadow memory and quarantine swamp the figure.
        if not SANITIZED:
            hwm = vm_hwm_kib(self.h.proc.pid)
            self.assertLess(hwm, MAX_HWM_KIB, "peak resident set %d KiB" % hwm)
        stop.set()
        code, took, err = self.h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err + self.h.text()[-3000:])
        self.h.assert_stopped_within(self, took, 3)
        lines = [ln for ln in self.h.text().splitlines() if "peer_id=frozen" in ln]
        self.assertLessEqual(len([ln for ln in lines if "ChunkPart 发送失败" in ln]), 1)
        warnings = [ln for ln in lines if "发送失败" in ln]
        self.assertTrue(1 <= len(warnings) <= 2, "\n".join(warnings))
        dropped = sum(int(re.search(r" dropped=(\d+)", ln).group(1)) for ln in warnings if " dropped=" in ln)
        self.assertTrue(15 <= dropped + 1 <= 20, "\n".join(warnings))

    def test_a_page_with_200_channels(self):
        # A page that opens 200 channels on its connection, asks for a 1 MiB chunk on each, then
        # freezes: the helper keeps the first few channels (one warning for the rest) and, as the
        # page goes on opening them, releases its connection; it holds no more than the page's
        # budget of chunk bytes and serves an honest page all the while.
        many = self.page("many", [request("R1", 0)], 1, extra_channels=199, extra_send=[request("R1", 0)],
                         stop_after=200)
        self.h.wait_for(lambda: "DataChannel 通道过多，释放连接" in self.h.text(), scaled(60),
                        "the many-channel page's connection released")
        self.h.wait_for(lambda: "peer 连接已结束，释放 peer_id=many" in self.h.text(), scaled(10),
                        "the session to release it")
        honest = self.page("honest", [request("R1", i) for i in range(1, 5)], 4)
        self.assertEqual(honest.wait(scaled(60)), 0)
        self.assertEqual([m["ok"] for m in honest.got() if m["t"] == "chunk_end"], [True] * 4)
        self.assertLess(honest.last_end_at - honest.opened_at, HONEST_BOUND, "the honest page waited")
        lines = [ln for ln in self.h.text().splitlines() if "DataChannel 通道数已达上限，关闭" in ln]
        self.assertEqual(len(lines), 1, "\n".join(lines))
        self.assertIn("peer_id=many", lines[0])
        self.assertIn("limit=4", lines[0])
        released = [ln for ln in self.h.text().splitlines() if "DataChannel 通道过多，释放连接" in ln]
        self.assertEqual(len(released), 1, "\n".join(released))
        self.assertIn("peer_id=many", released[0])
        # The released connection's pipeline stops on the teardown thread, beside the session: its
        # streaming threads (one per channel the page opened) go once that stop is done.
        def threads():
            with open("/proc/%d/status" % self.h.proc.pid) as f:
                return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
        self.h.wait_for(lambda: threads() < 150, scaled(30), "the helper's threads below 150 (now %d)" % threads())
        self.assertNotIn("did not stop within", self.h.text())
        if not SANITIZED:
            hwm = vm_hwm_kib(self.h.proc.pid)
            self.assertLess(hwm, 150 * 1024, "peak resident set %d KiB" % hwm)
        code, took, err = self.h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err + self.h.text()[-3000:])

    def test_fallback_replies_beyond_the_frame_cap(self):
        # 12 MiB: as a binary frame it fits a WebSocket message (16 MiB), in base64 text it does not.
        big = os.urandom(12 << 20)
        with open(os.path.join(self.data, "cache", "R1", "%06d.part" % 7), "wb") as f:
            f.write(big)
        for binary in (False, True):
            self.server.send(self.me, {"type": "chunk_request_ws", "from": "web-1", "release_id": "R1", "index": 7,
                                       "bin": binary, "room": ""})
        self.h.wait_for(lambda: any(f["kind"] == "binary" for f in self.server.frames()),
                        scaled(20), "the binary frame")
        replies = [m for m in self.server.texts(self.me) if m["type"] == "chunk_data_ws"]
        self.assertEqual([(m["ok"], m["data_b64"]) for m in replies], [(False, "")])
        frame = [base64.b64decode(f["b64"]) for f in self.server.frames() if f["kind"] == "binary"][0]
        self.assertEqual(frame[-len(big):], big)
        self.assertIn("TCP兜底供片超出帧上限", self.h.text())
        # Only the frame that went out is counted.
        self.h.wait_for(lambda: any(m["type"] == "stats" and m["given"] == len(big)
                                    for m in self.server.texts(self.me)), scaled(10), "stats with the frame's bytes")
        self.assertFalse([m for m in self.server.texts(self.me) if m["type"] == "stats" and m["given"] > len(big)])

    def test_ctrl_c_during_a_page_download(self):
        # The tracker holds every chunk for longer than the test waits: the download is under way
        # (its first chunk asked for), not done.
        self.script({"chunk": [{"pass": True, "delay": scaled(30), "repeat": 100}]})
        page = self.page("downloader", [json.dumps({"t": "download", "release_id": RELEASE})], 1)
        page.wait_for(lambda m: any(x["t"] == "progress" for x in m), scaled(30), "the download's start")
        self.h.wait_for(lambda: self.chunk_requests(self.me), scaled(20), "the download's first chunk request")
        code, took, err = self.h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err + self.h.text()[-3000:])
        self.h.assert_stopped_within(self, took, 3, "Ctrl-C waited for the download")
        self.assertTrue(self.h.text().endswith("helper 已退出\n"), self.h.text()[-2000:])
        downloads = os.path.join(self.data, "downloads")
        left = os.listdir(downloads) if os.path.isdir(downloads) else []
        self.assertEqual(left, [], "a bundle or its temporary was left")
        page.wait_for(lambda m: any(x["t"] == "error" for x in m), scaled(5), "the page's error")


if __name__ == "__main__":
    unittest.main()
