"""Helpers shared by the helper's browser and hostile-input tests: a loopback-only network namespace
that a test runs itself in again, the Chromium page driver (tests/interop/helper_page.mjs) and
coturn."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from kvtest import SOURCE_DIR, scaled

INTEROP = os.path.join(SOURCE_DIR, "tests", "interop")
HELPER_PAGE = os.path.join(INTEROP, "helper_page.mjs")
SIGNAL_PEER = os.path.join(INTEROP, "signal_peer.mjs")


def in_netns():
    return os.environ.get("KV_IN_NETNS") == "1"


def run_in_netns(test, module, target, timeout=150):
    """Runs `module.target` (a test class or method) with unittest inside a new loopback-only
    network namespace: ICE gathers on 127.0.0.1 only, the public STUN names fail at once, and
    ports such as coturn's 3478 are the test's own. The child runs under kv_test_isolate (KV_ISOLATE)
    in a PID namespace of its own too, so that when it overruns `timeout` everything it started
    ends with it; its output is shown either way."""
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        test.skipTest("unshare -n is not permitted here")
    env = dict(os.environ, KV_IN_NETNS="1")
    isolate = [os.environ["KV_ISOLATE"]] if os.environ.get("KV_ISOLATE") else []
    cmd = ["unshare", "-n", *isolate, "sh", "-c", 'ip link set lo up && exec "$0" -m unittest -v "$1"',
           sys.executable, "%s.%s" % (module, target)]
    try:
        r = subprocess.run(cmd, env=env, capture_output=True, timeout=timeout,
                           cwd=os.path.dirname(os.path.abspath(__file__)))
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode(errors="replace") + (e.stderr or b"").decode(errors="replace")
        test.fail("%s.%s did not end within %.0f s; its output:\n%s" % (module, target, timeout, out))
    test.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace"))
    test.assertIn(b"OK", r.stderr)
    test.assertNotIn(b"skipped", r.stderr)


class Page:
    """A Chromium page (tests/interop/helper_page.mjs); its events are collected by a reader thread."""

    def __init__(self, test):
        self.proc = subprocess.Popen(["node", HELPER_PAGE], cwd=INTEROP, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.events = []
        self._lock = threading.Lock()
        self._t = threading.Thread(target=self._read, daemon=True)
        self._t.start()
        test.addCleanup(self.close)
        self.wait_for(lambda: self.find("ready"), scaled(30), "the browser")

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.events.append(json.loads(line))

    def find(self, ev):
        with self._lock:
            return [e for e in self.events if e["ev"] == ev]

    def msgs(self):
        """Every channel message so far, decoded."""
        return [json.loads(e["text"]) for e in self.find("msg")]

    def cmd(self, **c):
        self.proc.stdin.write((json.dumps(c) + "\n").encode())
        self.proc.stdin.flush()

    def send(self, *texts):
        self.cmd(op="send", texts=list(texts))

    def wait_for(self, pred, timeout, what):
        end = time.time() + timeout
        while time.time() < end:
            got = pred()
            if got:
                return got
            if self.find("error") or self.proc.poll() is not None:
                break
            time.sleep(0.05)
        err = ""
        if self.proc.poll() is not None:
            err = self.proc.stderr.read().decode(errors="replace")
        raise AssertionError("timed out waiting for %s; page errors %s %s" % (what, self.find("error"), err))

    def close(self):
        if self.proc.poll() is None:
            try:
                self.cmd(op="quit")
                self.proc.wait(timeout=scaled(15))
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self._t.join(timeout=scaled(5))
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()


def tcp_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def stopped(pid):
    """True while process `pid` is stopped (SIGSTOP)."""
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    return stat[stat.rindex(")") + 2] == "T"


def _sockets(table):
    """The rows of /proc/net/<table> (this network namespace's IPv4 sockets) as dicts: local and
    remote port, state (1: established), bytes queued to send and to read, inode."""
    rows = []
    with open("/proc/net/" + table) as f:
        next(f)
        for line in f:
            fields = line.split()
            tx, rx = fields[4].split(":")
            rows.append({"local": int(fields[1].split(":")[1], 16), "remote": int(fields[2].split(":")[1], 16),
                         "state": int(fields[3], 16), "tx": int(tx, 16), "rx": int(rx, 16),
                         "inode": int(fields[9])})
    return rows


def send_blocked(port):
    """True once a loopback TCP connection to the server on `port` has bytes the server does not
    take: the server's end holds unread bytes and the client's end unsent ones (on loopback the
    only reason for the latter is a receive window that is full)."""
    rows = [r for r in _sockets("tcp") if r["state"] == 1]
    return (any(r["local"] == port and r["rx"] > 0 for r in rows)
            and any(r["remote"] == port and r["tx"] > 0 for r in rows))


def send_queue(port):
    """The bytes a loopback TCP client of the server on `port` holds that the server has not taken
    (the largest such queue); None without a connection."""
    queued = [r["tx"] for r in _sockets("tcp") if r["state"] == 1 and r["remote"] == port]
    return max(queued) if queued else None


def udp_backlog(pid):
    """The bytes waiting unread in the UDP sockets of process `pid`."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    return sum(r["rx"] for r in _sockets("udp") if r["inode"] in inodes)


class Coturn:
    """coturn on 127.0.0.1:3478 with one long-term user, relaying to loopback peers (inside the
    test's namespace, so the port is the test's own). Stopped by its pid."""

    def __init__(self, test, user, password):
        self.dir = tempfile.mkdtemp(prefix="kv-coturn-", dir=test.tmp)
        self.log = os.path.join(self.dir, "coturn.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                ["/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                 "--listening-port=3478", "--allow-loopback-peers", "--realm=kevantor-test", "--no-tls",
                 "--no-dtls", "--no-cli", "--log-file=stdout", "--simple-log", "--min-port=49152",
                 "--max-port=49352", "--pidfile=" + os.path.join(self.dir, "turnserver.pid"), "--lt-cred-mech",
                 "--user=%s:%s" % (user, password)], stdout=log, stderr=log)
        test.addCleanup(self.close)
        end = time.monotonic() + scaled(5)
        while time.monotonic() < end:
            if tcp_open(3478):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("coturn does not listen on 127.0.0.1:3478")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=scaled(5))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

