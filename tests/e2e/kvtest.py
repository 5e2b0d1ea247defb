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
