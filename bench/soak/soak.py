#!/usr/bin/env python3
"""Soak benchmark of one `serve` seed: prints figures, asserts nothing about time.

    soak.py BIN IDLE_BIN [--duration S] [--downloaders N] [--mib M] [--idle N] [--hold S]
                         [--interval S] [--work DIR]

waves     one `serve` seed (its cache filled by a download from the fake tracker, registered there
          with the admin key) and waves of N downloaders (default 32) at once, a new wave as soon as
          the last one ended, until --duration seconds (default 600) have passed. Every download
          is a fresh device; each bundle is checked against the digest of the fake tracker's
          export, and the chunks the tracker served in each wave are counted.
idle      then --idle QUIC connections (default 5000) to the seed from IDLE_BIN, which completes
          the handshakes and holds the connections idle for --hold seconds (default 20), and a
          while after they are gone.

Every --interval seconds (default 10) a line gives the seed's resident memory, open file
descriptors and threads (from /proc). Everything runs on loopback. The exit status is 1 when a
download failed or did not match.
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TRACKER = os.path.join(ROOT, "tests", "fake_tracker", "fake_tracker.py")
TOKEN = "soak-token"
ADMIN = "soak-admin"
RID = "soak-1"
MIB = 1 << 20


def proc_figures(pid):
    """(RSS in MiB, open descriptors, threads) of a live process, from /proc."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, fds, threads


class Sampler(threading.Thread):
    """Prints the seed's figures every `interval` seconds, labelled with the current phase."""

    def __init__(self, pid, interval, t0):
        super().__init__(daemon=True)
        self.pid, self.interval, self.t0 = pid, interval, t0
        self.phase = "start"
        self.stop = threading.Event()
        self.peak = {}  # phase -> (rss, fds, threads) maxima

    def sample(self):
        try:
            rss, fds, threads = proc_figures(self.pid)
        except (FileNotFoundError, ProcessLookupError):
            return
        p = self.peak.get(self.phase, (0, 0, 0))
        self.peak[self.phase] = (max(p[0], rss), max(p[1], fds), max(p[2], threads))
        print("  [%6.0f s] seed %-6s rss %7.1f MiB  fds %5d  threads %3d"
              % (time.monotonic() - self.t0, self.phase, rss, fds, threads))

    def run(self):
        while not self.stop.wait(self.interval):
            self.sample()


class Soak:
    def __init__(self, args):
        self.args = args
        self.bin = args.bin
        self.work = args.work
        self.procs = []
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KEVANTOR_")}
        self.env.update(NO_COLOR="1", KEVANTOR_LOG="warn")
        port_file = os.path.join(self.work, "port")
        export = os.path.join(self.work, "export")
        spec = "%s,app=Soak,version=1.0,size=%d,chunk_size=%d" % (RID, args.mib * MIB, MIB)
        self.tracker = subprocess.Popen(
            [sys.executable, TRACKER, "--port", "0", "--port-file", port_file, "--gen-release", spec,
             "--token", TOKEN, "--admin-key", ADMIN, "--export-dir", export],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "tracker.log"), "wb"))
        self.procs.append(self.tracker)
        for _ in range(200):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        else:
            raise SystemExit("fake tracker did not start")
        with open(port_file) as f:
            self.url = "http://127.0.0.1:%d" % int(f.read())
        h = hashlib.sha256()
        with open(os.path.join(export, RID + ".bin"), "rb") as f:
            for b in iter(lambda: f.read(MIB), b""):
                h.update(b)
        self.digest = h.hexdigest()
        with open(os.path.join(export, RID + ".manifest.json")) as f:
            self.chunks = len(json.load(f)["chunks"])
        self.counter = 0

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def device(self):
        self.counter += 1
        data = os.path.join(self.work, "dev%d" % self.counter)
        e = dict(self.env, KEVANTOR_P2P_DATA=data, KEVANTOR_TRACKER=self.url)
        subprocess.run([self.bin, "init"], env=e, check=True, stdout=subprocess.DEVNULL)
        path = os.path.join(data, "config.json")
        with open(path) as f:
            cfg = json.load(f)
        cfg["token"] = TOKEN
        with open(path, "w") as f:
            json.dump(cfg, f)
        return data

    def control(self, path, method="GET"):
        req = urllib.request.Request(self.url + path, method=method, data=b"" if method == "POST" else None)
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def tracker_chunks(self):
        """Chunk requests the tracker answered since the last call (its records are then cleared)."""
        n = sum(1 for r in self.control("/__requests") if "/chunk/" in r["path"])
        self.control("/__reset", "POST")
        return n

    def verified(self, data):
        path = os.path.join(data, "downloads", "Soak-1.0.bin")
        if not os.path.exists(path):
            return False
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for b in iter(lambda: f.read(MIB), b""):
                h.update(b)
        return h.hexdigest() == self.digest

    def start_seed(self):
        data = self.device()
        e = dict(self.env, KEVANTOR_P2P_DATA=data)
        r = subprocess.run([self.bin, "download", RID, "--seed", "false"], env=e, capture_output=True)
        if r.returncode != 0 or not self.verified(data):
            raise SystemExit("the seed's own download failed: " + r.stderr.decode())
        out_path = os.path.join(self.work, "serve.out")
        with open(out_path, "wb") as out:
            p = subprocess.Popen([self.bin, "serve"], env=dict(e, KEVANTOR_ADMIN_KEY=ADMIN), stdout=out,
                                 stderr=subprocess.STDOUT)
        self.procs.append(p)
        for _ in range(400):
            with open(out_path, "rb") as f:
                text = f.read().decode(errors="replace")
            if "已注册 release 数" in text:
                line = next(ln for ln in text.splitlines() if ln.startswith("监听地址: "))
                addrs = json.loads(line[len("监听地址: "):])
                return p, [a for a in addrs if a.startswith("/ip4/127.")]
            if p.poll() is not None:
                break
            time.sleep(0.05)
        raise SystemExit("serve did not start:\n" + text)

    def wave(self, n):
        """n downloads at once on fresh devices; returns (verified, failed, seconds)."""
        devices = [self.device() for _ in range(n)]
        t0 = time.monotonic()
        procs = [subprocess.Popen([self.bin, "download", RID, "--seed", "false"],
                                  env=dict(self.env, KEVANTOR_P2P_DATA=d), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE) for d in devices]
        ok = failed = 0
        for d, p in zip(devices, procs):
            try:
                _, err = p.communicate(timeout=600)
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate()
            if p.returncode == 0 and self.verified(d):
                ok += 1
            else:
                failed += 1
                if failed <= 3:
                    print("  FAILED download (exit %s): %s" % (p.returncode, err.decode(errors="replace").strip()[-300:]))
            shutil.rmtree(d, ignore_errors=True)
        return ok, failed, time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("idle_bin")
    ap.add_argument("--duration", type=float, default=600)
    ap.add_argument("--downloaders", type=int, default=32)
    ap.add_argument("--mib", type=int, default=8)
    ap.add_argument("--idle", type=int, default=5000)
    ap.add_argument("--hold", type=int, default=20)
    ap.add_argument("--interval", type=float, default=10)
    ap.add_argument("--work")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    own_work = args.work is None
    if own_work:
        args.work = tempfile.mkdtemp(prefix="kv-bench-soak-")
    s = Soak(args)
    try:
        return run(s, args)
    finally:
        s.close()
        if own_work:
            shutil.rmtree(args.work, ignore_errors=True)


def run(s, args):
    print("== soak: one serve seed, waves of %d downloaders for %.0f s, then %d idle QUIC connections"
          % (args.downloaders, args.duration, args.idle))
    print("release %s: %d MiB in %d chunks of 1 MiB" % (RID, args.mib, s.chunks))
    seed, addrs = s.start_seed()
    s.tracker_chunks()  # the seed's own download
    t0 = time.monotonic()
    sampler = Sampler(seed.pid, args.interval, t0)
    sampler.sample()
    sampler.start()

    sampler.phase = "waves"
    waves = ok = failed = from_tracker = 0
    while time.monotonic() - t0 < args.duration:
        w_ok, w_failed, dt = s.wave(args.downloaders)
        w_tracker = s.tracker_chunks()
        waves += 1
        ok, failed, from_tracker = ok + w_ok, failed + w_failed, from_tracker + w_tracker
        print("wave %3d: %d/%d verified in %.1f s (%.1f MiB/s from the seed in all), chunks from the tracker: %d"
              % (waves, w_ok, args.downloaders, dt, (w_ok * args.mib) / dt, w_tracker))
    t_waves = time.monotonic() - t0
    sampler.phase = "after"
    time.sleep(args.interval)

    sampler.phase = "idle"
    idle = subprocess.run([args.idle_bin, addrs[0], str(args.idle), str(args.hold)], capture_output=True, text=True,
                          timeout=600 + args.hold)
    for line in idle.stdout.splitlines():
        print("  " + line)
    if idle.returncode != 0:
        print("  idle client failed: " + idle.stderr.strip()[-300:])
    sampler.phase = "gone"
    time.sleep(2 * args.interval)
    sampler.stop.set()
    sampler.sample()
    alive = seed.poll() is None

    print("summary:")
    print("  %d waves in %.0f s: %d downloads verified, %d failed; chunks from the tracker: %d of %d"
          % (waves, t_waves, ok, failed, from_tracker, (ok + failed) * s.chunks))
    for phase in ("start", "waves", "after", "idle", "gone"):
        if phase in sampler.peak:
            rss, fds, threads = sampler.peak[phase]
            print("  seed peak %-6s rss %7.1f MiB  fds %5d  threads %3d" % (phase, rss, fds, threads))
    print("  seed still running at the end: %s" % ("yes" if alive else "NO"))
    return 1 if failed or not alive or idle.returncode != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
