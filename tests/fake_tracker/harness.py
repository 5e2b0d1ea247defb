"""Starts fake_tracker.py as a child process for a Python test (see fake_tracker.py for its options).

    from harness import FakeTracker        # with tests/fake_tracker on sys.path
    with FakeTracker(["--invite", "C1"], script={"health": [{"status": 503}]}) as t:
        t.url          # http://127.0.0.1:PORT (https://localhost:PORT with tls=True)
        t.requests()   # the request records seen so far, oldest first
        t.ca_file      # with tls=True: the CA that signed the server certificate (for SSL_CERT_FILE)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "fake_tracker.py")
PYTHON = sys.executable

# The tests' one time scale (tests/e2e/kvtest.py) bounds the waits here too.
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from kvtest import scaled  # noqa: E402


class FakeTracker:
    def __init__(self, args=(), script=None, tls=False, sans=None):
        self.dir = tempfile.mkdtemp(prefix="kv-fake-tracker-")
        self.log = os.path.join(self.dir, "requests.jsonl")
        port_file = os.path.join(self.dir, "port")
        cmd = [PYTHON, SCRIPT, "--port-file", port_file, "--log", self.log]
        if script is not None:
            path = os.path.join(self.dir, "script.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(script, f)
            cmd += ["--script-file", path]
        self.ca_file = None
        if tls:
            ca_dir = os.path.join(self.dir, "ca")
            subprocess.run([PYTHON, SCRIPT, "make-test-ca", ca_dir] + list(sans or []), check=True,
                           timeout=scaled(30))
            self.ca_file = os.path.join(ca_dir, "ca.pem")
            cmd += ["--tls-cert", os.path.join(ca_dir, "server.pem"), "--tls-key", os.path.join(ca_dir, "server.key")]
        cmd += list(args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
        self.port = 0
        end = time.monotonic() + scaled(10)
        while time.monotonic() < end:
            if os.path.exists(port_file):
                with open(port_file) as f:
                    self.port = int(f.read())
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if not self.port:
            self.stop()
            raise RuntimeError("the fake tracker did not start")
        self.url = ("https://localhost:%d" if tls else "http://127.0.0.1:%d") % self.port

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(scaled(10))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
