"""A hostile tracker, a crashed output, a closed standard output: the real binary against the fake
tracker on loopback."""
import json
import os
import re
import resource
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fake_tracker"))

import kvtest  # noqa: E402
from kvtest import BIN, CHUNK, OUTPUT, RELEASE, SANITIZED, SIZE, BinaryTest, ReleaseTest, scaled  # noqa: E402
from harness import FakeTracker  # noqa: E402

JSON_CAP = 64 << 20
BODY_ERROR = "request or response body error\n\nCaused by:\n    "


def dead_pid():
    """A pid that no process has now."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


class HostileText(BinaryTest):
    def test_app_names_cannot_forge_lines_or_colour_the_terminal(self):
        apps = [
            {"id": "evil", "name": "x\n2099-01-01T00:00:00.000000Z  INFO kevantor_p2p_client: forged",
             "version": "1\x1b[31m", "release_id": "r\u009b2J\t", "signed": False},
            {"id": "编辑器", "name": "Tool", "version": "1.2", "release_id": "r-1", "signed": True},
        ]
        apps_file = os.path.join(self.tmp, "apps.json")
        with open(apps_file, "w", encoding="utf-8") as f:
            json.dump(apps, f, ensure_ascii=False)
        with FakeTracker(["--apps-file", apps_file]) as t:
            r = self.run_bin("apps", env={"KEVANTOR_TRACKER": t.url})
        self.assertEqual(r.returncode, 0, r.stderr)
        name = "x\\n2099-01-01T00:00:00.000000Z  INFO kevantor_p2p_client: forged"
        self.assertEqual(r.stdout.decode(),
                         "evil" + " " * 20 + " " + name + " v1\\x1b[31m" + " " * 3 + " release=r\\u{9b}2J\\t"
                         + " " * 9 + " signed=false\n"
                         # ordinary text, Chinese included, keeps its columns
                         + "编辑器" + " " * 21 + " Tool" + " " * 24 + " v1.2" + " " * 9 + " release=r-1"
                         + " " * 17 + " signed=true\n")


class HostileTracker(ReleaseTest):
    def test_oversized_replies_fail_the_download_at_once(self):
        data, _ = self.device("a")
        # A manifest announced as 10^12 bytes; then chunk 0 sent as a 4 GiB chunk, endlessly chunked,
        # and as 10^15 bytes behind its Content-Length (each would run for a minute if read on).
        self.script({"manifest": [{"pass": True, "length": 10 ** 12}]})
        r = self.download(data, "--seed", "false", timeout=scaled(60))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(),
                         "Error: " + BODY_ERROR + "response body exceeds the limit of %d bytes\n" % JSON_CAP)
        for entry in ({"pass": True, "stream": 1 << 32, "chunked": True, "chunk_line": "100000000"},
                      {"pass": True, "stream": 10 ** 15, "chunked": True},
                      {"pass": True, "stream": 10 ** 15}):
            self.post("/__reset", {})
            self.script({"chunk": [entry]})
            r = self.download(data, "--seed", "false", timeout=scaled(60))
            self.assertEqual(r.returncode, 1, entry)
            self.assertEqual(r.stderr.decode(),
                             "Error: 分片 0 所有来源均失败\n\nCaused by:\n    0: request or response body error\n"
                             "    1: response body exceeds the limit of 65536 bytes\n", entry)
        self.assertEqual(os.listdir(os.path.join(data, "downloads")), [])

    @unittest.skipIf(SANITIZED,
                     "an address-space limit leaves no room for a sanitizer's shadow memory")
    def test_running_out_of_memory_is_an_error_not_an_abort(self):
        data, dev = self.device("a")
        # The manifest itself claims a 4 GiB chunk, and the tracker sends it; the process may map
        # far less than that. The cap on its address space is set once it has asked for the chunk:
        # what it has mapped then and 256 MiB more (the tracker holds its reply a second for that),
        # so that the memory runs out in the body's first few hundred MiB on any machine, long
        # before the request's own time-out.
        m = self.tracker.state()["releases"][RELEASE]
        m["chunks"] = [{"index": 0, "size": 1 << 32, "sha256": m["chunks"][0]["sha256"]}]
        m["total_size"] = 1 << 32
        self.script({"manifest": [{"body": json.dumps(m)}],
                     "chunk": [{"pass": True, "stream": 1 << 32, "delay": 1}]})
        e = dict(self.env, KEVANTOR_P2P_DATA=data)
        p = subprocess.Popen([BIN, "download", RELEASE, "--seed", "false"], env=e, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        try:
            end = time.monotonic() + scaled(30)
            while not self.chunk_requests(dev):
                self.assertIsNone(p.poll(), "the download ended before it asked for the chunk")
                self.assertLess(time.monotonic(), end, "the download did not ask for the chunk")
                time.sleep(0.02)
            with open("/proc/%d/status" % p.pid) as f:
                mapped = int(re.search(r"^VmSize:\s+(\d+) kB", f.read(), re.M).group(1)) << 10
            limit = mapped + (256 << 20)
            resource.prlimit(p.pid, resource.RLIMIT_AS, (limit, limit))
            _, err = p.communicate(timeout=scaled(120))
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        self.assertEqual(p.returncode, 1, err)
        self.assertEqual(err.decode(),
                         "Error: 分片 0 所有来源均失败\n\nCaused by:\n    0: request or response body error\n"
                         "    1: out of memory while reading the response body\n")


B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def random_peer_id():
    """The base58 peer id of a random Ed25519 key (identity multihash of the protobuf key)."""
    raw = bytes([0x00, 0x24, 0x08, 0x01, 0x12, 0x20]) + os.urandom(32)
    n = int.from_bytes(raw, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + out


def unused_udp_ports(count):
    """Loopback UDP ports that nothing listens on (bound for a moment, then released)."""
    import socket
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(count)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


class HostileSeedList(ReleaseTest):
    @unittest.skipIf(SANITIZED, "a sanitizer's shadow memory swamps the figure")
    def test_thousands_of_unreachable_seeds_cost_little_memory(self):
        # Every listed seed looks usable (a valid peer id, a loopback address, all chunks offered)
        # but nothing answers at its port: each dial would sit in its handshake for 10 s.
        ports = unused_udp_ports(16)
        seeds = [{"device_id": "d%d" % i, "release_id": RELEASE, "peer_id": random_peer_id(),
                  "addrs": ["/ip4/127.0.0.1/udp/%d/quic-v1" % ports[i % len(ports)]],
                  "chunks": list(range(5))} for i in range(5000)]
        seeds_file = os.path.join(self.tmp, "seeds.json")
        with open(seeds_file, "w") as f:
            json.dump({RELEASE: seeds}, f)
        self.tracker.close()
        self.tracker = kvtest.FakeTracker("--gen-release", "%s,app=Demo App,version=1.0,size=%d,chunk_size=%d"
                                          % (RELEASE, SIZE, CHUNK), "--token", "T", "--seeds-file", seeds_file)
        self.addCleanup(self.tracker.close)
        data, dev = self.device("a")
        e = dict(self.env, KEVANTOR_P2P_DATA=data)
        with open(os.path.join(self.tmp, "out"), "wb") as out:
            p = subprocess.Popen([BIN, "download", RELEASE, "--seed", "false"], env=e, cwd=self.tmp,
                                 stdout=out, stderr=subprocess.STDOUT)
            try:
                _, status, usage = os.wait4(p.pid, 0)
            except BaseException:
                p.kill()
                raise
            p.returncode = os.waitstatus_to_exitcode(status)
        with open(os.path.join(self.tmp, "out"), "rb") as f:
            text = f.read().decode()
        self.assertEqual(p.returncode, 0, text)
        self.assertIn("p2p 供片节点 seeds=5000 connected=0", text)
        self.assertEqual(len(self.chunk_requests(dev)), 5)
        with open(os.path.join(data, "downloads", OUTPUT), "rb") as f:
            self.assertEqual(f.read(), self.bundle)
        # Dialling all 5000 held about 500 MB; a tracker-only download of this release stays near 20.
        self.assertLess(usage.ru_maxrss, 96 * 1024, "peak RSS in KiB")


class CrashedOutput(ReleaseTest):
    def test_stale_temporaries_are_removed_by_the_next_output_and_by_gc(self):
        data, _ = self.device("a")
        downloads = os.path.join(data, "downloads")
        # Left by a killed download; one whose writer is still running; and a file of the older
        # bundle temporaries' form, which is no temporary now (a finished bundle can bear that name).
        stale = ".download~%d-5-123.tmp" % dead_pid()
        holder = subprocess.Popen(["sleep", "infinity"])  # until the test ends it
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        live = ".download~%d-0-1.tmp" % holder.pid
        older = ".download-%d-123.tmp" % dead_pid()
        for n in [stale, live, older]:
            with open(os.path.join(downloads, n), "wb") as f:
                f.write(b"\0" * 53000)

        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(downloads)), sorted([OUTPUT, live, older]))

        # gc with zero days: the bundle and the older-form file are downloads, the temporary of the
        # running writer is not.
        r = self.run_bin("gc", "--download-days", "0", env={"KEVANTOR_P2P_DATA": data})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("成品 2 个", r.stdout.decode())
        self.assertEqual(os.listdir(downloads), [live])
        holder.kill()
        holder.wait()
        r = self.run_bin("gc", env={"KEVANTOR_P2P_DATA": data})
        self.assertIn("GC 完成：清理缓存目录 0 个 / 成品 0 个 / 释放 0.05 MB", r.stdout.decode())
        self.assertEqual(os.listdir(downloads), [])


class ClosedStdout(ReleaseTest):
    def test_download_into_a_closed_pipe_finishes_its_work(self):
        data, _ = self.device("a")
        rd, wr = os.pipe()
        os.close(rd)  # as `download ... | head -c 10` once head has gone
        e = dict(self.env, KEVANTOR_P2P_DATA=data)
        try:
            p = subprocess.run([BIN, "download", RELEASE, "--seed", "false"], env=e, stdout=wr,
                               stderr=subprocess.PIPE, timeout=scaled(120))
        finally:
            os.close(wr)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assert_output(data)


if __name__ == "__main__":
    import unittest
    unittest.main()
