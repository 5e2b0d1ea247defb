"""Shared helpers for end-to-end tests: run the built binary with its own data directory."""
import os
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("KV_BIN", "")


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

    def run_bin(self, *args, env=None, timeout=60, cwd=None):
        e = dict(self.env)
        if env:
            for k, v in env.items():
                if v is None:
                    e.pop(k, None)
                else:
                    e[k] = v
        return subprocess.run([BIN, *args], env=e, cwd=cwd or self.tmp, capture_output=True,
                              timeout=timeout)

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
        line = self.proc.stdout.readline().decode()
        if not line.startswith("LISTENING "):
            self.proc.kill()
            raise RuntimeError("fake tracker did not start: " + self.proc.stderr.read().decode())
        self.port = int(line.split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def requests(self):
        with self._urlreq.urlopen(self.url + "/__requests", timeout=10) as r:
            return self._json.loads(r.read())

    def state(self):
        with self._urlreq.urlopen(self.url + "/__state", timeout=10) as r:
            return self._json.loads(r.read())

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.proc.stdout.close()
        self.proc.stderr.close()
