"""download against an independent seed: a js-libp2p peer over QUIC (tests/interop/js_seed.mjs) that
serves the chunk protocol from a directory of chunk files. The fake tracker lists it as the release's
seed; everything runs on loopback. node and tests/interop/node_modules are required: a seed that
cannot start fails the test."""
import json
import os
import queue
import subprocess
import threading

from kvtest import NCHUNKS, RELEASE, SOURCE_DIR, ReleaseTest, scaled, warn_lines

INTEROP_DIR = os.path.join(SOURCE_DIR, "tests", "interop")


class JsSeed:
    """tests/interop/js_seed.mjs as a child process serving `chunks` ({index: bytes}) of RELEASE."""

    def __init__(self, tmp, name, chunks):
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir)
        for i, b in chunks.items():
            with open(os.path.join(self.dir, str(i)), "wb") as f:
                f.write(b)
        self.stderr_path = os.path.join(tmp, name + ".stderr")
        self.lines = queue.Queue()
        self.events = []
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                ["node", "--import", "file://" + os.path.join(INTEROP_DIR, "polyfill.mjs"),
                 os.path.join(INTEROP_DIR, "js_seed.mjs"), RELEASE, self.dir],
                cwd=INTEROP_DIR, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            ready = self.lines.get(timeout=scaled(60))
        except queue.Empty:
            ready = None
        if not ready or ready.get("event") != "ready":
            self.close()
            raise RuntimeError("js seed did not start: %r\n%s" % (ready, self.stderr()))
        self.peer = ready["peer"]
        self.addrs = [a for a in ready["addrs"] if a.startswith("/ip4/127.0.0.1/udp/") and a.endswith("/quic-v1")]
        if not self.addrs:
            self.close()
            raise RuntimeError("js seed has no loopback quic-v1 address: %r" % ready)

    def _read(self):
        for raw in self.proc.stdout:
            try:
                ev = json.loads(raw)
            except ValueError:
                continue
            self.events.append(ev)
            self.lines.put(ev)
        self.lines.put(None)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def close(self):
        """Stops the seed (closing its stdin ends it; killed if it hangs); returns the requests it
        saw, each as (parsed request, answered ok)."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=scaled(10))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.reader.join(timeout=scaled(10))
        self.proc.stdout.close()
        return [(json.loads(e["text"]), e["ok"]) for e in self.events if e.get("event") == "request"]


class JsSeedDownload(ReleaseTest):
    def js_seed(self, name, held, listed=None):
        """A js seed holding `held` ({index: bytes}), listed by the tracker with chunks `listed`
        (default: the indices it holds)."""
        seed = JsSeed(self.tmp, name, held)
        self.addCleanup(seed.close)
        listed = sorted(held) if listed is None else listed
        self.assertEqual(self.post("/api/release/%s/seeds" % RELEASE,
                                   {"device_id": "js-" + name, "chunks": listed, "peer_id": seed.peer, "addrs": seed.addrs},
                                   {"x-kevantor-admin": "K"}), 200)
        return seed

    def asked(self, seed):
        """Stops the seed; the chunk indices it was asked for, in order (each request well formed)."""
        reqs = seed.close()
        for req, _ in reqs:
            self.assertEqual(sorted(req), ["index", "release_id"], req)
            self.assertEqual(req["release_id"], RELEASE)
        return [req["index"] for req, _ in reqs]

    def test_every_chunk_from_the_js_seed(self):
        seed = self.js_seed("seed", dict(enumerate(self.chunks)))
        data, dev = self.device("dl")
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("p2p 供片节点 seeds=1 connected=1", out)
        self.assertEqual(warn_lines(out), [])
        self.assert_output(data)
        self.assertEqual(self.fetched(dev), [])
        self.assertEqual(self.asked(seed), list(range(NCHUNKS)))

    def test_chunks_the_seed_lacks_come_from_the_tracker(self):
        # Listed subset: the seed holds every chunk but is listed with three, and is asked only for
        # those. Listed but not held: it refuses the other two, which the tracker then supplies.
        part = {0, 2, 4}
        cases = [
            ("listed subset", dict(enumerate(self.chunks)), sorted(part), sorted(part)),
            ("listed but not held", {i: self.chunks[i] for i in part}, list(range(NCHUNKS)), list(range(NCHUNKS))),
        ]
        for name, held, listed, asked in cases:
            with self.subTest(name):
                self.new_tracker()
                seed = self.js_seed(name.replace(" ", "-"), held, listed)
                data, dev = self.device("dl-" + name.replace(" ", "-"))
                r = self.download(data, "--seed", "false")
                self.assertEqual(r.returncode, 0, r.stderr)
                out = r.stdout.decode()
                self.assertIn("p2p 供片节点 seeds=1 connected=1", out)
                self.assertEqual(warn_lines(out), [])
                self.assert_output(data)
                self.assertEqual(self.fetched(dev), [i for i in range(NCHUNKS) if i not in part])
                self.assertEqual(self.asked(seed), asked)

    def test_wrong_bytes_from_the_seed_are_replaced_by_the_tracker(self):
        held = dict(enumerate(self.chunks))
        bad = bytearray(self.chunks[1])
        bad[0] ^= 0xFF
        held[1] = bytes(bad)
        seed = self.js_seed("bad", held)
        data, dev = self.device("dl")
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        warns = warn_lines(out, "P2P 片校验失败，换源")
        self.assertEqual(len(warns), 1, out)
        self.assertTrue(warns[0].endswith(" index=1"), warns[0])
        self.assertEqual(len(warn_lines(out)), 1, out)
        self.assertEqual(self.fetched(dev), [1])
        self.assert_output(data)
        with open(os.path.join(data, "cache", RELEASE, "000001.part"), "rb") as f:
            self.assertEqual(f.read(), self.chunks[1])
        self.assertEqual(self.asked(seed), list(range(NCHUNKS)))

    def test_tracker_refusing_chunks(self):
        refuse = {"chunk": [{"status": 403, "repeat": 2 * NCHUNKS}]}
        # The seed holds everything: the tracker is never asked, so its refusals do not matter.
        self.post("/__script", refuse)
        seed = self.js_seed("all", dict(enumerate(self.chunks)))
        data, dev = self.device("dl-all")
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_output(data)
        self.assertEqual(self.chunk_requests(dev), [])
        self.assertEqual(self.asked(seed), list(range(NCHUNKS)))

        # The seed is listed with chunk 3 but refuses it, and so does the tracker: the download stops
        # at chunk 3 with the tracker's error as the cause, and keeps the chunks it had before it.
        self.new_tracker()
        self.post("/__script", refuse)
        seed = self.js_seed("gap", {i: c for i, c in enumerate(self.chunks) if i != 3}, list(range(NCHUNKS)))
        data, dev = self.device("dl-gap")
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(r.stderr.decode(),
                         "Error: 分片 3 所有来源均失败\n\nCaused by:\n"
                         "    中心取片失败: HTTP 403 Forbidden index=3 attempt=0\n")
        self.assertEqual([(q["path"].rsplit("/", 1)[1], q["status"]) for q in self.chunk_requests(dev)], [("3", 403)])
        self.assertEqual(os.listdir(os.path.join(data, "downloads")), [])
        self.assertEqual(sorted(os.listdir(os.path.join(data, "cache", RELEASE))),
                         ["000000.part", "000001.part", "000002.part"])
        self.assertNotIn("下载完成", r.stdout.decode())
        self.assertEqual(self.asked(seed), [0, 1, 2, 3])
