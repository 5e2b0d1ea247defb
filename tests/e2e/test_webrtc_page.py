"""The webrtc command against a real browser: a Chromium page joins the room through the fake
signalling server, offers, and talks the data-channel protocol with the helper (chunks served and
written back, a download on the helper's device, a text that is no message). One page, one browser,
inside a loopback-only network namespace."""
import base64
import json
import os
import unittest

from kvtest import OUTPUT, RELEASE, ReleaseTest, scaled
from test_webrtc import FakeSignal, Helper
from webrtc_support import Page, in_netns, run_in_netns

PAGE_ID = "chromium-page"


def chunk_answers(msgs, index):
    """The parts and the end marks that answer the request for `index`, in arrival order."""
    parts = [m for m in msgs if m["t"] == "chunk_part" and m["index"] == index]
    ends = [m for m in msgs if m["t"] == "chunk_end" and m["index"] == index]
    return parts, ends


class PageTest(unittest.TestCase):
    def test_in_namespace(self):
        if not in_netns():
            run_in_netns(self, "test_webrtc_page", "PageInNamespace", timeout=scaled(150))


class PageInNamespace(ReleaseTest):
    def setUp(self):
        if not in_netns():
            self.skipTest("runs inside the namespace that PageTest creates")
        super().setUp()
        self.server = FakeSignal()
        self.addCleanup(self.server.close)

    def test_page_session(self):
        # The helper's device: a token and the fake tracker in its config, four cached chunks of the
        # sizes where the part count changes (none, exactly one part, one part and a byte, many).
        data, me = self.device("helper")
        sizes = {0: 0, 1: 3072, 2: 3073, 3: 1 << 20}
        chunks = {i: os.urandom(n) for i, n in sizes.items()}
        os.makedirs(os.path.join(data, "cache", "R1"))
        for i, b in chunks.items():
            with open(os.path.join(data, "cache", "R1", "%06d.part" % i), "wb") as f:
                f.write(b)
        h = Helper(self, self.server.url, env={"KEVANTOR_P2P_DATA": data})
        self.addCleanup(h.kill)
        h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts(me)),
                   scaled(20), "the helper's start")
        start = self.server.texts(me)[:4]
        self.assertEqual(start, [
            {"type": "join", "room": "kevantor", "device_id": me, "role": "helper"},
            {"type": "subscribe", "rooms": ["rel:R1"]},
            {"type": "capability", "from": me, "releases": {"R1": [0, 1, 2, 3]}},
            {"type": "capability", "from": me, "releases": {"R1": [0, 1, 2, 3]}, "room": "rel:R1"}])

        # The page offers; the helper answers and both sides trickle their candidates.
        page = Page(self)
        page.cmd(op="join", url=self.server.url, helper=me, me=PAGE_ID, room="kevantor", config={})
        page.wait_for(lambda: page.find("open"), scaled(30), "the channel to open")
        self.assertEqual(page.find("open")[0]["label"], "kevantor-chunks")
        from_helper = [e["msg"] for e in page.find("signal") if e["msg"].get("from") == me]
        # The join is answered with what the helper holds, the offer with an answer that leaves
        # before any of the helper's candidates.
        self.assertEqual(from_helper[0], {"type": "capability", "from": me, "to": PAGE_ID,
                                          "releases": {"R1": [0, 1, 2, 3]}, "room": "kevantor"})
        from_helper = [m for m in from_helper if m["type"] in ("answer", "ice")]
        self.assertEqual(from_helper[0]["type"], "answer")
        self.assertEqual({k: from_helper[0][k] for k in ("to", "room")}, {"to": PAGE_ID, "room": "kevantor"})
        self.assertTrue(from_helper[0]["sdp"].startswith("v=0"))
        self.assertIn("ice", [m["type"] for m in from_helper])
        page_ice = [m for m in self.server.texts(PAGE_ID) if m["type"] == "ice"]
        self.assertTrue(page_ice and all(m["to"] == me for m in page_ice), page_ice)

        # Chunks, a missing one, a write-back whose parts arrive out of order, and first of all a
        # text that is no message: it is dropped and the session goes on.
        back = os.urandom(2 * 3072 + 7)
        slices = [back[:3072], back[3072:6144], back[6144:]]
        put = lambda part: json.dumps({"t": "cache_put", "release_id": "R1", "index": 4, "part": part, "total": 3,
                                       "data_b64": base64.b64encode(slices[part]).decode()})
        req = lambda index: json.dumps({"t": "chunk_request", "release_id": "R1", "index": index})
        page.send("this is not a message", req(0), req(1), req(2), req(3), req(9), put(2), put(0), put(1),
                  json.dumps({"t": "cache_end", "release_id": "R1", "index": 4, "total": 3}), req(4))
        page.wait_for(lambda: len([m for m in page.msgs() if m["t"] == "chunk_end"]) == 6, scaled(40), "six end marks")
        msgs = page.msgs()
        with open(os.path.join(data, "cache", "R1", "000004.part"), "rb") as f:
            self.assertEqual(f.read(), back)
        for index, expect in list(chunks.items()) + [(4, back)]:
            parts, ends = chunk_answers(msgs, index)
            n = (len(expect) + 3071) // 3072
            self.assertEqual([(m["part"], m["total"], m["release_id"]) for m in parts],
                             [(i, n, "R1") for i in range(n)], index)
            self.assertEqual(b"".join(base64.b64decode(m["data_b64"]) for m in parts), expect, index)
            self.assertEqual(ends, [{"t": "chunk_end", "release_id": "R1", "index": index, "ok": True}])
        missing = {"t": "chunk_end", "release_id": "R1", "index": 9, "ok": False}
        self.assertEqual(chunk_answers(msgs, 9), ([], [missing]))
        # Each request is answered whole before the next one's answers start.
        order = [m["index"] for m in msgs]
        self.assertEqual(order, sorted(order, key=[0, 1, 2, 3, 9, 4].index))
        self.assertEqual(h.text().count("DataChannel 非法消息，忽略"), 1)
        h.wait_for(lambda: "cache 更新，重新广播供片能力" in h.text(), scaled(5), "the re-announcement")
        caps = [m for m in self.server.texts(me) if m["type"] == "capability" and not m.get("to")]
        self.assertEqual(caps[-2:], [{"type": "capability", "from": me, "releases": {"R1": [0, 1, 2, 3, 4]}},
                                     {"type": "capability", "from": me, "releases": {"R1": [0, 1, 2, 3, 4]},
                                      "room": "rel:R1"}])

        # A download of a release from the tracker, on the helper's device, without its store.
        seen = len(msgs)
        page.send(json.dumps({"t": "download", "release_id": RELEASE}))
        page.wait_for(lambda: any(m["t"] in ("done", "error") for m in page.msgs()[seen:]), scaled(60), "the download")
        total = len(self.chunks)
        path = os.path.join(data, "downloads", OUTPUT)
        self.assertEqual(page.msgs()[seen:], [
            {"t": "progress", "release_id": RELEASE, "done": 0, "total": total},
            {"t": "progress", "release_id": RELEASE, "done": total, "total": total},
            {"t": "done", "release_id": RELEASE, "path": path}])
        self.assert_output(data)
        self.assertFalse(os.path.exists(os.path.join(data, "state.db")))

        # One session throughout, and nothing of this ended it.
        self.assertEqual(len([c for c in self.server.connections() if "role=helper" in c["query"]]), 1)
        self.assertNotIn("信令断开，重连中", h.text())
        code, _, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
