"""The webrtc command with a TURN relay: coturn over TCP on 127.0.0.1, the helper given the relay in
KEVANTOR_TURN_*, a Chromium page that may only use relayed candidates. The chunk crosses the relay,
and the credential shows in none of the helper's output. Inside a loopback-only network namespace."""
import base64
import json
import os
import urllib.parse
import unittest

from kvtest import scaled
from test_webrtc import WebrtcTest
from webrtc_support import Coturn, Page, in_netns, run_in_netns

TURN_USER = "kv@user"
# Characters that must be percent-encoded in a turn:// URL, a "%25" that must not be decoded
# twice, and a space.
TURN_PASS = "p@ss/w:rd%25 #?&+="


class TurnTest(unittest.TestCase):
    def test_in_namespace(self):
        if not in_netns():
            run_in_netns(self, "test_webrtc_turn", "TurnInNamespace", timeout=scaled(150))


class TurnInNamespace(WebrtcTest):
    def setUp(self):
        if not in_netns():
            self.skipTest("runs inside the namespace that TurnTest creates")
        super().setUp()

    def test_chunk_served_over_a_tcp_relay(self):
        Coturn(self, TURN_USER, TURN_PASS)
        chunk = os.urandom(20000)
        self.cache("R1", {0: chunk})
        # The most verbose level, so that every line the helper can write is written.
        h = self.helper(env={"KEVANTOR_TURN_HOST": "127.0.0.1", "KEVANTOR_TURN_USER": TURN_USER,
                             "KEVANTOR_TURN_PASS": TURN_PASS, "KEVANTOR_LOG": "trace"})
        h.wait_for(lambda: any(m.get("type") == "stats" for m in self.server.texts()), scaled(20), "the helper's start")

        page = Page(self)
        relay = {"urls": "turn:127.0.0.1:3478?transport=tcp", "username": TURN_USER, "credential": TURN_PASS}
        page.cmd(op="join", url=self.server.url, helper=self.device_id, me="turn-page", room="kevantor",
                 config={"iceServers": [relay], "iceTransportPolicy": "relay"})
        page.wait_for(lambda: page.find("open"), scaled(40), "the channel to open over the relay")
        page.send(json.dumps({"t": "chunk_request", "release_id": "R1", "index": 0}))
        page.wait_for(lambda: any(m["t"] == "chunk_end" for m in page.msgs()), scaled(20), "the chunk")
        parts = [m for m in page.msgs() if m["t"] == "chunk_part"]
        self.assertEqual(b"".join(base64.b64decode(m["data_b64"]) for m in parts), chunk)
        self.assertEqual(page.msgs()[-1], {"t": "chunk_end", "release_id": "R1", "index": 0, "ok": True})

        # The page offered relayed candidates only, and the pair in use is relayed over TCP.
        cands = [e["candidate"] for e in page.find("candidate")]
        self.assertTrue(cands and all(" typ relay " in c for c in cands), cands)
        page.cmd(op="stats")
        stats = page.wait_for(lambda: page.find("stats"), scaled(10), "the page's stats")[0]
        self.assertEqual((stats["local"], stats["relayProtocol"]), ("relay", "tcp"), stats)

        # The helper got an allocation of its own with the credential: it trickled a relayed candidate.
        helper_ice = [m["candidate"] for m in self.server.texts(self.device_id) if m["type"] == "ice"]
        self.assertTrue(any(" typ relay " in c for c in helper_ice), helper_ice)

        # One info line per peer connection, naming the host and the URL list, never the credential.
        turn_lines = [ln for ln in h.text().splitlines() if "WebRTC TURN 中继已启用" in ln]
        self.assertEqual(len(turn_lines), 1, h.text()[-3000:])
        self.assertIn('host=127.0.0.1 urls=["turn:127.0.0.1:3478?transport=tcp"]', turn_lines[0])

        code, _, err = h.interrupt(timeout=scaled(10))
        self.assertEqual(code, 0, err)
        written = {"stdout": h.text(), "stderr": err}
        for root, _, files in os.walk(self.data):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    written[name] = f.read().decode(errors="replace")
        for form in (TURN_PASS, urllib.parse.quote(TURN_PASS, safe="")):
            for where, text in written.items():
                self.assertNotIn(form, text, where)


if __name__ == "__main__":
    unittest.main()
