"""Shared helpers for end-to-end tests: run the built binary with its own data directory."""
import json
import os
import queue
import re
import select
import shutil
import subprocess
import tempfile
import threading
import unittest
import urllib.parse
import urllib.request

BIN = os.environ.get("KV_BIN", "")
# The binary was built with AddressSanitizer and UBSan (the asan preset).
SANITIZED = os.environ.get("KV_SANITIZED", "").upper() in ("ON", "1", "TRUE", "YES")


def _time_scale():
    """The one factor of every wall-clock bound a test waits on (tests/test_scale.hpp has the same
    rule): KV_TEST_SCALE when set to a positive number, else 2 for a sanitized build (1 for a plain
    one) times the machine's load per core when the test starts, clamped to 1..4. The program's own
    time limits are never scaled."""
    try:
        v = float(os.environ.get("KV_TEST_SCALE", ""))
        if v > 0:
            return v
    except ValueError:
        pass
    try:
        load = os.getloadavg()[0] / (os.cpu_count() or 1)
    except OSError:
        load = 1.0
    return (2.0 if SANITIZED else 1.0) * min(max(load, 1.0), 4.0)


SCALE = _time_scale()
# Taken once per test process and handed down: the copy of a test that runs itself again in a
# network namespace, and the node peers and pages (tests/interop/test_scale.mjs), wait by the same
# factor as the process that bounds them.
os.environ["KV_TEST_SCALE"] = repr(SCALE)


def scaled(seconds):
    """`seconds`, a bound written for a quiet plain build, for this build and machine."""
    return seconds * SCALE


def first_line(proc, timeout, what):
    """The first line a child writes to its stdout pipe (nothing read from it before), within
    `timeout` seconds; b"" once the child ended without one."""
    if not select.select([proc.stdout], [], [], timeout)[0]:
        proc.kill()
        proc.wait()
        raise AssertionError("%s wrote no line within %.0f s" % (what, timeout))
    return proc.stdout.readline()


class Lines:
    """The lines of a child's pipe as they come, read by a thread of their own."""

    def __init__(self, pipe):
        self._q = queue.Queue()
        self._t = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._t.start()

    def _read(self, pipe):
        for line in pipe:
            self._q.put(line)
        self._q.put(b"")

    def next(self, timeout, what):
        """The next line, b"" at the pipe's end; fails after `timeout` seconds without one."""
        try:
            return self._q.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no line of %s within %.0f s" % (what, timeout)) from None


class BinaryTest(unittest.TestCase):
    """Each test gets a fresh data directory (KEVANTOR_P2P_DATA) and a clean environment."""

    def setUp(self):
        if not BIN or not os.path.exists(BIN):
            self.fail("KV_BIN does not name the built binary")
        self.tmp = tempfile.mkdtemp(prefix="kv-e2e-")
        self.data = os.path.join(self.tmp, "data")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("KEVANTOR_") and k not in ("NO_COLOR",)}
        self.env["KEVANTOR_P2P_DATA"] = self.data
        self.env["NO_COLOR"] = "1"

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_bin(self, *args, env=None, timeout=None, cwd=None):
        """The command's result; `timeout` (default scaled(60)) is the test's bound on it."""
        e = dict(self.env)
        if env:
            for k, v in env.items():
                if v is None:
                    e.pop(k, None)
                else:
                    e[k] = v
        return subprocess.run([BIN, *args], env=e, cwd=cwd or self.tmp, capture_output=True,
                              timeout=scaled(60) if timeout is None else timeout)

    def path(self, *parts):
        return os.path.join(self.data, *parts)


SOURCE_DIR = os.environ.get("KV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
FAKE_TRACKER = os.path.join(SOURCE_DIR, "tests", "fake_tracker", "fake_tracker.py")


class FakeTracker:
    """The fake tracker as a child process on a loopback port chosen by the kernel."""

    def __init__(self, *args):
        import sys
        import json
        import urllib.request
        self._json = json
        self._urlreq = urllib.request
        self.proc = subprocess.Popen([sys.executable, FAKE_TRACKER, "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = first_line(self.proc, scaled(10), "the fake tracker").decode()
        if not line.startswith("LISTENING "):
            self.proc.kill()
            raise RuntimeError("fake tracker did not start: " + self.proc.stderr.read().decode())
        self.port = int(line.split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def requests(self):
        with self._urlreq.urlopen(self.url + "/__requests", timeout=scaled(10)) as r:
            return self._json.loads(r.read())

    def state(self):
        with self._urlreq.urlopen(self.url + "/__state", timeout=scaled(10)) as r:
            return self._json.loads(r.read())

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=scaled(10))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


# The generated release the download tests share.
RELEASE = "rel-1"
SIZE = 300000
CHUNK = 65536
NCHUNKS = (SIZE + CHUNK - 1) // CHUNK
OUTPUT = "Demo_App-1.0.bin"
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\S+Z +(ERROR|WARN|INFO|DEBUG|TRACE) ")


def warn_lines(out, message=""):
    """The download engine's warning lines in `out` whose message starts with `message`."""
    return [ln for ln in out.splitlines() if " WARN kevantor_p2p_client::downloader: " + message in ln]


class ReleaseTest(BinaryTest):
    """A fake tracker holding one generated release (token "T", admin key "K"), and helpers for
    devices, downloads and the tracker's records."""

    def setUp(self):
        super().setUp()
        self.export = os.path.join(self.tmp, "export")
        self.tracker = None
        self.new_tracker()
        with open(os.path.join(self.export, RELEASE + ".bin"), "rb") as f:
            self.bundle = f.read()
        self.chunks = [self.bundle[i:i + CHUNK] for i in range(0, SIZE, CHUNK)]

    def new_tracker(self):
        """A fresh fake tracker (no seeds, no records, no scripts) holding the generated release."""
        if self.tracker is not None:
            self.tracker.close()
        self.tracker = FakeTracker("--gen-release", "%s,app=Demo App,version=1.0,size=%d,chunk_size=%d" % (RELEASE, SIZE, CHUNK),
                                   "--token", "T", "--admin-key", "K", "--export-dir", self.export)
        self.addCleanup(self.tracker.close)

    def device(self, name):
        """A data directory with an identity and a config.json holding the token and the tracker."""
        data = os.path.join(self.tmp, name)
        r = self.run_bin("init", env={"KEVANTOR_P2P_DATA": data, "KEVANTOR_TRACKER": self.tracker.url})
        self.assertEqual(r.returncode, 0, r.stderr)
        path = os.path.join(data, "config.json")
        with open(path) as f:
            cfg = json.load(f)
        cfg["token"] = "T"
        with open(path, "w") as f:
            json.dump(cfg, f)
        return data, cfg["device_id"]

    def download(self, data, *extra, env=None, timeout=None):
        """`download RELEASE` on the device `data`; `timeout` defaults to scaled(120)."""
        e = {"KEVANTOR_P2P_DATA": data}
        e.update(env or {})
        return self.run_bin("download", RELEASE, *extra, env=e,
                            timeout=scaled(120) if timeout is None else timeout)

    def post(self, path, obj, headers=None):
        req = urllib.request.Request(self.tracker.url + path, data=json.dumps(obj).encode(), method="POST",
                                     headers=dict({"content-type": "application/json"}, **(headers or {})))
        with urllib.request.urlopen(req, timeout=scaled(10)) as r:
            return r.status

    def script(self, obj):
        self.post("/__script", obj)

    def chunk_requests(self, device_id):
        return [r for r in self.tracker.requests()
                if r["endpoint"] == "chunk" and ("device=" + device_id) in urllib.parse.unquote(r["query"])]

    def fetched(self, device_id):
        """The chunk indices the tracker was asked for by the device, ascending."""
        return sorted(int(q["path"].rsplit("/", 1)[1]) for q in self.chunk_requests(device_id))

    def assert_output(self, data):
        d = os.path.join(data, "downloads")
        self.assertEqual(os.listdir(d), [OUTPUT])
        with open(os.path.join(d, OUTPUT), "rb") as f:
            self.assertEqual(f.read(), self.bundle)
