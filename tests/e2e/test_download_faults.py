"""download and serve under faults: bad seeds, no seeds, a throttling tracker, a killed download,
odd cache file names, the progress records and --seed false. Real binary, one data directory per
device, everything on loopback."""
import concurrent.futures
import contextlib
import hashlib
import json
import os
import re
import signal
import sqlite3
import subprocess
import time

from kvtest import (BIN, CHUNK, LOG_LINE, NCHUNKS, OUTPUT, RELEASE, SIZE, BinaryTest, FakeTracker, ReleaseTest,
                    scaled, warn_lines)

# The downloader's report of its seeds once its dials had their time to connect.
SEED_SNAPSHOT = re.compile(r"p2p 供片节点 seeds=(\d+) connected=(\d+)")


def without_slow_unwinder(env):
    """Takes fast_unwind_on_malloc=0 out of the sanitizer options in `env`. The slow unwinder lets
    the leak suppressions see through GLib's frames, which matters only where GStreamer is started;
    download, serve and init never start it, and the unwinder costs them dearly: every allocation of
    the TLS trust store's loading is unwound, tens of seconds per process on a busy machine, and
    every allocation of a QUIC handshake, long enough for a seed's handshake to miss the window the
    downloader gives its dials."""
    opts = [o for o in re.split(r"[:,\s]+", env.get("ASAN_OPTIONS", ""))
            if o and not o.startswith("fast_unwind_on_malloc=")]
    if opts:
        env["ASAN_OPTIONS"] = ":".join(opts)
    else:
        env.pop("ASAN_OPTIONS", None)


def side_by_side(fn, items):
    """[fn(item) for item in items], the calls made at once. Each of them starts the binary: a process
    start is the dearest step of these tests on a sanitized build, and on a busy machine starts made
    side by side take little more time than one."""
    items = list(items)
    with concurrent.futures.ThreadPoolExecutor(len(items)) as pool:
        return list(pool.map(fn, items))


def wait_for(predicate, seconds):
    """Polls `predicate` until it holds or `seconds` have passed; its last value."""
    end = time.monotonic() + seconds
    while True:
        v = predicate()
        if v or time.monotonic() >= end:
            return v
        time.sleep(0.05)


class DownloadCase(ReleaseTest):
    """A fake tracker holding one generated release, and helpers for devices and seeds."""

    def setUp(self):
        super().setUp()
        without_slow_unwinder(self.env)

    def fill_cache(self, data, chunks, release=RELEASE):
        """Writes chunk files {index: bytes} into the device's cache."""
        d = os.path.join(data, "cache", release)
        os.makedirs(d, exist_ok=True)
        for i, b in chunks.items():
            with open(os.path.join(d, "%06d.part" % i), "wb") as f:
                f.write(b)

    def start_serve(self, data, env=None):
        """Starts `serve`; returns (process, its three result lines, stdout file path)."""
        out_path = os.path.join(self.tmp, "serve-%s.out" % os.path.basename(data))
        out = open(out_path, "wb")
        e = dict(self.env, KEVANTOR_P2P_DATA=data)
        e.update(env or {})
        p = subprocess.Popen([BIN, "serve"], env=e, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.addCleanup(self.stop_serve, p)
        lines = []

        def announced():
            nonlocal lines
            with open(out_path, "rb") as f:
                lines = [ln for ln in f.read().decode().splitlines(True) if not LOG_LINE.match(ln)]
            return len(lines) >= 3 or p.poll() is not None

        # The three lines come once the node listens and the registrations are done.
        wait_for(announced, scaled(30))
        self.assertGreaterEqual(len(lines), 3, "serve did not announce itself")
        return p, lines[:3], out_path

    def stop_serve(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
            try:
                p.wait(timeout=scaled(20))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return p.returncode

    def devices(self, *names):
        """device() of each name, the devices made side by side."""
        return side_by_side(self.device, names)

    def seeds(self, *specs):
        """For each (name, chunks), a serving device whose cache holds `chunks`, registered with its
        loopback address only; registered in the order given, which is the order of the tracker's
        list. The devices and their `serve` processes are started side by side."""
        devices = self.devices(*(name for name, _ in specs))
        for (data, _), (_, chunks) in zip(devices, specs):
            self.fill_cache(data, chunks)
        # No admin key: serve itself registers nothing.
        served = side_by_side(lambda device: self.start_serve(device[0]), devices)
        for (_, dev), (_, lines, _), (_, chunks) in zip(devices, served, specs):
            addrs = json.loads(lines[1][len("监听地址: "):])
            loopback = [a for a in addrs if a.startswith("/ip4/127.")]
            self.assertTrue(loopback, lines[1])
            self.assertEqual(self.post("/api/release/%s/seeds" % RELEASE,
                                       {"device_id": dev, "chunks": sorted(chunks), "peer_id": dev, "addrs": loopback},
                                       {"x-kevantor-admin": "K"}), 200)

    def download_from_seeds(self, name, seeds, *extra, env=None, timeout=120, attempts=4):
        """Downloads on a fresh device until the downloader finds all `seeds` seeds of the tracker's
        list connected; (data, device id, stdout) of that run. The downloader gives its dials a fixed
        time to connect and asks only the seeds connected by then: on a busy machine a handshake may
        end later, and that run correctly takes the late seed's chunks from the tracker but shows
        nothing about the seeds, so it is checked for a right result and the download repeated."""
        for attempt in range(1, attempts + 1):
            data, dev = self.device("%s-%d" % (name, attempt))
            r = self.download(data, "--seed", "false", *extra, env=env, timeout=scaled(timeout))
            out = r.stdout.decode()
            self.assertEqual(r.returncode, 0, r.stderr.decode() + out)
            self.assert_output(data)
            snapshot = SEED_SNAPSHOT.search(out)
            self.assertIsNotNone(snapshot, out)
            self.assertEqual(int(snapshot[1]), seeds, out)
            self.assertLessEqual(int(snapshot[2]), seeds, out)
            if int(snapshot[2]) == seeds:
                return data, dev, out
        self.fail("the downloader found its %d seeds connected in none of %d downloads; the last:\n%s"
                  % (seeds, attempts, out))

    def task_row(self, data):
        with sqlite3.connect(os.path.join(data, "state.db")) as c:
            rows = c.execute("SELECT id, release_id, total_chunks, got_chunks, status, sha256, source FROM tasks").fetchall()
            chunk_rows = c.execute("SELECT idx, peer_id, size FROM chunks ORDER BY idx").fetchall()
        c.close()
        self.assertEqual(len(rows), 1, rows)
        return rows[0], chunk_rows


class Sources(DownloadCase):
    def corrupt(self, index):
        b = bytearray(self.chunks[index])
        b[0] ^= 0xFF
        return bytes(b)

    def test_seed_with_wrong_bytes_is_passed_over(self):
        # Seed "bad" answers chunk 1 with flipped bytes of the right length; it is asked first. With a
        # second, good seed the chunk comes from it; alone, the tracker supplies chunk 1 and nothing else.
        for with_good_seed in (True, False):
            with self.subTest(with_good_seed=with_good_seed):
                self.tracker_reset_seeds()
                bad = dict(enumerate(self.chunks))
                bad[1] = self.corrupt(1)
                good = [("good", dict(enumerate(self.chunks)))] if with_good_seed else []
                self.seeds(("bad-%s" % with_good_seed, bad), *good)
                data, dev, out = self.download_from_seeds("dl-%s" % with_good_seed, 2 if with_good_seed else 1)
                warns = warn_lines(out, "P2P 片校验失败，换源")
                self.assertEqual(len(warns), 1, out)
                self.assertTrue(warns[0].endswith(" index=1"), warns[0])
                self.assertEqual(self.fetched(dev), [] if with_good_seed else [1])
                with open(os.path.join(data, "cache", RELEASE, "000001.part"), "rb") as f:
                    self.assertEqual(f.read(), self.chunks[1])
                # Chunk rows name no peer, whichever source delivered the chunk.
                _, chunk_rows = self.task_row(data)
                self.assertEqual(chunk_rows, [(i, None, len(c)) for i, c in enumerate(self.chunks)])

    def tracker_reset_seeds(self):
        # Seeds of an earlier subtest are replaced: every registration of a device replaces its own,
        # so start each subtest with a fresh tracker instead.
        self.tracker.close()
        self.tracker = FakeTracker("--gen-release", "%s,app=Demo App,version=1.0,size=%d,chunk_size=%d" % (RELEASE, SIZE, CHUNK),
                                   "--token", "T", "--admin-key", "K", "--export-dir", self.export)
        self.addCleanup(self.tracker.close)

    def test_no_usable_seed_takes_every_chunk_from_the_tracker(self):
        # Every kind of "no seed": an empty list, a list the engine cannot read, and seeds it cannot use
        # (no peer id, a peer id that does not parse, no parsable address, a peer nobody answers for).
        (_, offline), *downloaders = self.devices("offline", "dl-1", "dl-2", "dl-3")
        junk = [
            {"device_id": "a", "release_id": RELEASE, "chunks": [0], "peer_id": None, "addrs": ["/ip4/127.0.0.1/udp/9/quic-v1"]},
            {"device_id": "b", "release_id": RELEASE, "chunks": [0], "peer_id": "not-a-peer", "addrs": []},
            {"device_id": "c", "release_id": RELEASE, "chunks": [0, 1], "peer_id": offline, "addrs": ["garbage", "/dns/x"]},
        ]
        cases = [
            ("empty list", [], 0),
            ("404 with an HTML body", [{"status": 404, "body": "<html>gone</html>"}], 0),
            ("list of unusable seeds", [{"body": json.dumps(junk)}], len(junk)),
        ]
        for (name, script, seeds), (data, dev) in zip(cases, downloaders):
            with self.subTest(name):
                if script:
                    self.script({"seeds_get": script})
                r = self.download(data, "--seed", "false")
                self.assertEqual(r.returncode, 0, r.stderr)
                out = r.stdout.decode()
                self.assertIn("p2p 供片节点 seeds=%d connected=0" % seeds, out)
                self.assertEqual(warn_lines(out, ""), [])
                self.assertEqual(self.fetched(dev), list(range(NCHUNKS)))
                self.assert_output(data)


class LongTransfer(DownloadCase):
    """A seed answering many chunks over one connection (16 MiB in 1 MiB chunks)."""

    def setUp(self):
        BinaryTest.setUp(self)
        without_slow_unwinder(self.env)
        self.export = os.path.join(self.tmp, "export")
        self.tracker = FakeTracker("--gen-release", "%s,app=Demo App,version=1.0,size=%d,chunk_size=%d" % (RELEASE, 16 << 20, 1 << 20),
                                   "--token", "T", "--admin-key", "K", "--export-dir", self.export)
        self.addCleanup(self.tracker.close)
        with open(os.path.join(self.export, RELEASE + ".bin"), "rb") as f:
            self.bundle = f.read()
        self.chunks = [self.bundle[i:i + (1 << 20)] for i in range(0, len(self.bundle), 1 << 20)]

    def test_every_chunk_of_a_large_release_comes_from_the_seed(self):
        self.seeds(("seed", dict(enumerate(self.chunks))))
        data, dev, out = self.download_from_seeds("dl", 1, env={"KEVANTOR_LOG": "debug"})
        self.assertNotIn("P2P 拉片失败", out)
        self.assertEqual(self.fetched(dev), [])


class Throttling(DownloadCase):
    def test_waits_out_429_and_gives_up_after_five(self):
        # 429 with retry-after 1, then +0 (no wait), then the chunk: three requests for chunk 0, the
        # first gap at least the second the tracker asked for.
        a, b, c = self.devices("a", "b", "c")
        data, dev = a
        self.script({"chunk": [{"status": 429, "headers": [["retry-after", "1"]]},
                               {"status": 429, "headers": [["retry-after", "+0"]]}]})
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 0, r.stderr)
        reqs = self.chunk_requests(dev)
        self.assertEqual([int(q["path"].rsplit("/", 1)[1]) for q in reqs], [0, 0, 0] + list(range(1, NCHUNKS)))
        self.assertEqual([q["status"] for q in reqs[:3]], [429, 429, 200])
        self.assertGreaterEqual(reqs[1]["time"] - reqs[0]["time"], 0.9)
        self.assert_output(data)

        # Five 429 replies for chunk 0: five requests, then the download fails with no output.
        data, dev = b
        self.script({"chunk": [{"status": 429, "headers": [["retry-after", "0"]], "repeat": 5}]})
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(),
                         "Error: 分片 0 所有来源均失败\n\nCaused by:\n    中心取片失败: 节流重试 5 次仍被限流 index=0\n")
        self.assertEqual(len(self.chunk_requests(dev)), 5)
        self.assertEqual(os.listdir(os.path.join(data, "downloads")), [])
        row, _ = self.task_row(data)
        self.assertEqual(row[2:5], (NCHUNKS, 0, "running"))

        # A 429, then a status that is not retried: the attempt number is that of the second request.
        data, dev = c
        self.script({"chunk": [{"pass": True}, {"status": 429, "headers": [["retry-after", "0"]]}, {"status": 503}]})
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(),
                         "Error: 分片 1 所有来源均失败\n\nCaused by:\n"
                         "    中心取片失败: HTTP 503 Service Unavailable index=1 attempt=1\n")
        self.assertEqual(os.listdir(os.path.join(data, "downloads")), [])


class RejectedData(DownloadCase):
    def test_wrong_tracker_bytes_and_wrong_bundle_digest(self):
        # Tracker bytes that fail the digest are not written.
        a, b = self.devices("a", "b")
        data, dev = a
        self.script({"chunk": [{"pass": True}, {"body": "not the chunk"}]})
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "Error: 分片 1 校验失败，拒绝落盘\n")
        self.assertEqual(sorted(os.listdir(os.path.join(data, "cache", RELEASE))), ["000000.part"])

        # A manifest whose bundle digest is wrong: every chunk verifies, the bundle does not. An
        # earlier file of the same name stays as it was and nothing else is left in downloads/.
        m = self.tracker.state()["releases"][RELEASE]
        m["bundle_sha256"] = "0" * 64
        self.script({"manifest": [{"body": json.dumps(m)}]})
        with open(os.path.join(data, "downloads", OUTPUT), "wb") as f:
            f.write(b"earlier")
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 1)
        got = hashlib.sha256(self.bundle).hexdigest()
        self.assertEqual(r.stderr.decode(), "Error: 整包验签失败，下载结果被拒绝\n\nCaused by:\n"
                         "    整包 SHA256 不符: 期望 %s 实得 %s\n" % ("0" * 64, got))
        self.assertEqual(os.listdir(os.path.join(data, "downloads")), [OUTPUT])
        with open(os.path.join(data, "downloads", OUTPUT), "rb") as f:
            self.assertEqual(f.read(), b"earlier")
        row, _ = self.task_row(data)
        self.assertEqual(row[2:5], (NCHUNKS, NCHUNKS, "running"))

        # The next request for chunk 2 would fail; it is never made: nothing is asked for after
        # a rejected chunk, so the rejection is what the download reports.
        data, dev = b
        self.script({"chunk": [{"pass": True}, {"body": "not the chunk"}, {"status": 500}]})
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "Error: 分片 1 校验失败，拒绝落盘\n")
        self.assertEqual([int(q["path"].rsplit("/", 1)[1]) for q in self.chunk_requests(dev)], [0, 1])

        # A chunk file that cannot be written (a directory in its place), the next request failing:
        # the earlier chunk's write error is reported, bare, as it would be one chunk at a time.
        self.new_tracker()  # the scripted 500 above was never asked for
        data, dev = self.device("c")
        os.makedirs(os.path.join(data, "cache", RELEASE, "000001.part"))
        self.script({"chunk": [{"pass": True}, {"pass": True}, {"status": 500}]})
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "Error: Is a directory (os error 21)\n")
        self.assertEqual(os.listdir(os.path.join(data, "downloads")), [])


class Interrupted(DownloadCase):
    def test_killed_download_resumes_from_the_cache(self):
        data, dev = self.device("a")
        # Chunks 0 and 1 come at once; the reply for chunk 2 hangs until the process is gone (longer
        # than the waits below may take).
        self.script({"chunk": [{"pass": True}, {"pass": True}, {"pass": True, "delay": scaled(60)}]})
        e = dict(self.env, KEVANTOR_P2P_DATA=data)
        p = subprocess.Popen([BIN, "download", RELEASE, "--seed", "false"], env=e,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def two_chunks_recorded():
            try:
                with contextlib.closing(sqlite3.connect(os.path.join(data, "state.db"))) as c:
                    return c.execute("SELECT got_chunks FROM tasks").fetchall() == [(2,)]
            except sqlite3.OperationalError:  # busy (a batch is being committed), or no table yet
                return False

        try:
            wait_for(lambda: len(self.chunk_requests(dev)) >= 3 or p.poll() is not None, scaled(30))
            # The flow is sequential: chunk 2 is asked for only once chunk 1 is written; the records
            # of chunks 0 and 1 are committed while chunk 2 is awaited.
            self.assertEqual(len(self.chunk_requests(dev)), 3)
            wait_for(two_chunks_recorded, scaled(10))
        finally:
            p.kill()
            p.wait()
        self.assertEqual(p.returncode, -signal.SIGKILL)
        cache = os.path.join(data, "cache", RELEASE)
        self.assertEqual(sorted(os.listdir(cache)), ["000000.part", "000001.part"])
        self.assertEqual(os.listdir(os.path.join(data, "downloads")), [])
        row, chunk_rows = self.task_row(data)
        self.assertEqual(row[2:5], (NCHUNKS, 2, "running"))
        self.assertEqual([c[0] for c in chunk_rows], [0, 1])

        self.post("/__reset", {})
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.fetched(dev), list(range(2, NCHUNKS)))
        self.assert_output(data)
        row, chunk_rows = self.task_row(data)
        self.assertEqual(row, ("Demo_App@1.0", RELEASE, NCHUNKS, NCHUNKS, "done",
                               self.tracker.state()["releases"][RELEASE]["bundle_sha256"], None))
        self.assertEqual([c[0] for c in chunk_rows], list(range(NCHUNKS)))


class Records(DownloadCase):
    def test_task_row_is_done_and_seed_false_posts_nothing(self):
        # A chunk already cached is not recorded as fetched; the row still ends "done" with every chunk.
        data, dev = self.device("a")
        self.fill_cache(data, {3: self.chunks[3]})
        r = self.download(data, "--seed", "false", env={"KEVANTOR_ADMIN_KEY": "K"})
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("下载完成: %s\n" % os.path.join(data, "downloads", OUTPUT), out)
        self.assertNotIn("已注册为供片节点", out)
        self.assertNotIn("admin key", out)
        self.assertEqual([q for q in self.tracker.requests() if q["method"] == "POST"], [])
        self.assertEqual(self.fetched(dev), [i for i in range(NCHUNKS) if i != 3])
        row, chunk_rows = self.task_row(data)
        self.assertEqual(row[:5], ("Demo_App@1.0", RELEASE, NCHUNKS, NCHUNKS, "done"))
        self.assertEqual([c[0] for c in chunk_rows], [i for i in range(NCHUNKS) if i != 3])
        t = self.run_bin("tasks", env={"KEVANTOR_P2P_DATA": data}).stdout.decode()
        self.assertRegex(t, r"Demo_App@1\.0 +%d/%d +100%% +done " % (NCHUNKS, NCHUNKS))

        # A second download of the same release: everything cached, nothing fetched, the file replaced.
        self.post("/__reset", {})
        with open(os.path.join(data, "downloads", OUTPUT), "wb") as f:
            f.write(b"stale")
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.fetched(dev), [])
        self.assert_output(data)


class Serve(DownloadCase):
    def registrations(self):
        return [q for q in self.tracker.requests() if q["method"] == "POST"]

    def test_empty_or_missing_cache_registers_nothing(self):
        for name in ("empty", "missing"):
            with self.subTest(name):
                data, dev = self.device(name)
                if name == "missing":
                    os.rmdir(os.path.join(data, "cache"))
                p, lines, _ = self.start_serve(data, env={"KEVANTOR_ADMIN_KEY": "K"})
                self.assertEqual(lines[0], "供片节点在线 peer_id=%s\n" % dev)
                self.assertRegex(lines[1], r'^监听地址: \[("/ip4/[0-9.]+/udp/\d+/quic-v1"(, )?)*\]\n$')
                self.assertEqual(lines[2], "已注册 release 数: 0\n")
                self.assertEqual(self.stop_serve(p), 0)
                self.assertEqual(self.registrations(), [])

    def test_odd_chunk_file_names(self):
        data, dev = self.device("a")
        cache = os.path.join(data, "cache")
        odd = os.path.join(cache, "rel-odd")
        os.makedirs(odd)
        names = ["000007.part", "12.part", "+3.part", "-4.part", ".part", "5.PART", "x.part", "++1.part",
                 " 2.part", "18446744073709551616.part", "18446744073709551615.part", "6.part.tmp", "8"]
        for n in names:
            open(os.path.join(odd, n), "wb").close()
        os.mkdir(os.path.join(odd, "9.part"))  # only names count, not the kind of entry
        # A release directory with no usable name, and a plain file at the top: neither is registered.
        none = os.path.join(cache, "rel-none")
        os.makedirs(none)
        for n in ("x.part", "-1.part", "1.PART"):
            open(os.path.join(none, n), "wb").close()
        open(os.path.join(cache, "7.part"), "wb").close()

        # Without the admin key nothing is sent.
        p, lines, _ = self.start_serve(data)
        self.assertEqual(lines[2], "已注册 release 数: 0\n")
        self.assertEqual(self.stop_serve(p), 0)
        self.assertEqual(self.registrations(), [])

        p, lines, out_path = self.start_serve(data, env={"KEVANTOR_ADMIN_KEY": "K"})
        self.assertEqual(lines[2], "已注册 release 数: 1\n")
        regs = self.registrations()
        self.assertEqual([q["path"] for q in regs], ["/api/release/rel-odd/seeds"])
        body = json.loads(regs[0]["body"])
        self.assertEqual(len(body["chunks"]), 5, body)
        self.assertEqual(set(body["chunks"]), {7, 12, 3, 9, 18446744073709551615})
        self.assertEqual(body["device_id"], dev)
        self.assertEqual(body["peer_id"], dev)
        self.assertEqual(body["addrs"], json.loads(lines[1][len("监听地址: "):]))
        self.assertEqual(self.stop_serve(p), 0)
        with open(out_path, "rb") as f:
            self.assertTrue(f.read().decode().endswith("退出供片\n"))
