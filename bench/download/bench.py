#!/usr/bin/env python3
"""Download benchmarks: prints figures, asserts nothing about time.

    bench.py BIN [--chunk-fetch BIN] [--work DIR] [--large] [--central-mib N] [--memory-mib N] [--runs N]
             [--load-only]

matrix    side by side, for releases of 64 MiB (and 1 GiB with --large) in chunks of 64 KiB and
          1 MiB: `download` from the static server (central), from one local `serve` seed and from
          one js-libp2p seed (tests/interop/js_seed.mjs); the requester's peak RSS on each path
          and the `serve` seed's; then bench/chunk_fetch per phase for both chunk sizes.

central   `download` with no seeds from a fast static server (static_tracker.js) against the same
          work done by standard tools on the same chunk URLs: curl fetching every chunk to a file
          over one connection, sha256sum -c of every chunk, the chunks concatenated into the bundle
          and sha256sum -c of it; also against curl alone writing to /dev/null.
p2p       the same release from one local `serve` seed.
memory    peak resident memory of downloading a large release (1 GiB unless disk is short).
growth    with the store on, N and 4N chunks.
load      one `serve` seed and 8 downloaders at once; every file is checked; the seed's peak RSS.
          (--load-only: this one alone)

Everything runs on loopback. Each figure is the best of --runs runs (default 3), each run on a
fresh data directory. Before every timed command a few hundred MiB are written and deleted: on
these virtual machines a page left idle for a few seconds is about three times slower to touch.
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
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
INTEROP = os.path.join(HERE, "..", "..", "tests", "interop")
MIB = 1 << 20
KIB = 1 << 10
TOKEN = "bench-token"


def enc(text):
    """The downloader's encoding of path and query values (digits encoded too)."""
    keep = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-.@_~")
    return "".join(chr(b) if b in keep else "%%%02X" % b for b in text.encode())


class Bench:
    def __init__(self, args):
        self.bin = args.bin
        self.work = args.work
        self.runs = args.runs
        self.root = os.path.join(self.work, "server")
        os.makedirs(self.root, exist_ok=True)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KEVANTOR_")}
        self.env["NO_COLOR"] = "1"
        self.env["KEVANTOR_LOG"] = "warn"
        self.procs = []
        self.server = subprocess.Popen(["node", os.path.join(HERE, "static_tracker.js"), self.root],
                                       stdout=subprocess.PIPE)
        self.procs.append(self.server)
        line = self.server.stdout.readline().decode()
        if not line.startswith("LISTENING "):
            raise SystemExit("static tracker did not start")
        self.url = "http://127.0.0.1:%d" % int(line.split()[1])
        self.releases = {}
        self.counter = 0

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT if p is not self.server else signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def warm(self, mib=300):
        """Writes and deletes `mib` MiB so the next command runs on recently touched pages."""
        path = os.path.join(self.work, "warm.bin")
        block = b"\0" * MIB
        with open(path, "wb") as f:
            for _ in range(mib):
                f.write(block)
        os.unlink(path)

    # --- releases and devices ---

    def release(self, rid, size, chunk_size):
        """Random bytes in chunk files under the server root, with their manifest."""
        d = os.path.join(self.root, rid)
        os.makedirs(os.path.join(d, "chunk"), exist_ok=True)
        whole = hashlib.sha256()
        chunks = []
        i = 0
        left = size
        while left > 0:
            n = min(chunk_size, left)
            b = os.urandom(n)
            whole.update(b)
            with open(os.path.join(d, "chunk", str(i)), "wb") as f:
                f.write(b)
            chunks.append({"index": i, "size": n, "sha256": hashlib.sha256(b).hexdigest()})
            left -= n
            i += 1
        m = {"release_id": rid, "app": rid, "version": "1.0", "total_size": size, "chunk_size": chunk_size,
             "chunks": chunks, "bundle_sha256": whole.hexdigest(), "cert": None, "signature": None}
        with open(os.path.join(d, "manifest.json"), "w") as f:
            json.dump(m, f)
        self.releases[rid] = m
        return m

    def drop_release(self, rid):
        shutil.rmtree(os.path.join(self.root, rid), ignore_errors=True)

    def device(self):
        self.counter += 1
        data = os.path.join(self.work, "dev%d" % self.counter)
        shutil.rmtree(data, ignore_errors=True)
        e = dict(self.env, KEVANTOR_P2P_DATA=data, KEVANTOR_TRACKER=self.url)
        subprocess.run([self.bin, "init"], env=e, check=True, stdout=subprocess.DEVNULL)
        path = os.path.join(data, "config.json")
        with open(path) as f:
            cfg = json.load(f)
        cfg["token"] = TOKEN
        with open(path, "w") as f:
            json.dump(cfg, f)
        return data, cfg["device_id"]

    def counts(self):
        with urllib.request.urlopen(self.url + "/__count", timeout=10) as r:
            return json.loads(r.read())

    def output(self, data, rid):
        return os.path.join(data, "downloads", rid + "-1.0.bin")

    def check_output(self, data, rid):
        h = hashlib.sha256()
        with open(self.output(data, rid), "rb") as f:
            for b in iter(lambda: f.read(MIB), b""):
                h.update(b)
        return h.hexdigest() == self.releases[rid]["bundle_sha256"]

    # --- runs ---

    def download(self, rid, data=None, rss=False, timeout=None):
        """One download on a fresh device; returns (seconds, peak RSS in KiB or None). A download
        still running after `timeout` seconds is killed and reported as Stalled."""
        if data is None:
            data, _ = self.device()
        e = dict(self.env, KEVANTOR_P2P_DATA=data)
        cmd = [self.bin, "download", rid, "--seed", "false"]
        if rss:
            cmd = ["/usr/bin/time", "-v"] + cmd
        self.warm()
        t0 = time.monotonic()
        try:
            r = subprocess.run(cmd, env=e, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            cached = len(os.listdir(os.path.join(data, "cache", rid)))
            shutil.rmtree(data, ignore_errors=True)
            raise Stalled(cached)
        dt = time.monotonic() - t0
        if r.returncode != 0:
            raise SystemExit("download failed: " + r.stderr.decode())
        if not self.check_output(data, rid):
            raise SystemExit("downloaded file does not match")
        peak = None
        if rss:
            for line in r.stderr.decode().splitlines():
                if "Maximum resident set size" in line:
                    peak = int(line.split(":")[1])
        shutil.rmtree(data, ignore_errors=True)
        return dt, peak

    def best(self, fn):
        return min(fn() for _ in range(self.runs))

    def best_with_rss(self, rid, timeout=None):
        """(best time, largest requester peak RSS in KiB) over --runs downloads."""
        runs = [self.download(rid, rss=True, timeout=timeout) for _ in range(self.runs)]
        return min(t for t, _ in runs), max(p for _, p in runs)

    def tool_pipeline(self, rid, to_null=False):
        """curl over one connection for every chunk, then sha256sum -c of chunks and bundle."""
        m = self.releases[rid]
        d = tempfile.mkdtemp(dir=self.work, prefix="tools-")
        dev = "bench-device"
        with open(os.path.join(d, "curl.cfg"), "w") as f:
            f.write('header = "x-kevantor-token: %s"\n' % TOKEN)
            for c in m["chunks"]:
                f.write('url = "%s/api/release/%s/chunk/%d?device=%s"\n' % (self.url, enc(rid), c["index"], enc(dev)))
                f.write('output = "%s"\n' % ("/dev/null" if to_null else os.path.join(d, "c", str(c["index"]))))
        os.makedirs(os.path.join(d, "c"))
        with open(os.path.join(d, "chunks.sha256"), "w") as f:
            for c in m["chunks"]:
                f.write("%s  c/%d\n" % (c["sha256"], c["index"]))
        with open(os.path.join(d, "bundle.sha256"), "w") as f:
            f.write("%s  bundle\n" % m["bundle_sha256"])
        with open(os.path.join(d, "parts"), "w") as f:
            f.write("\n".join("c/%d" % c["index"] for c in m["chunks"]) + "\n")
        if to_null:
            script = "curl -sf -K curl.cfg"
        else:
            script = ("set -e; curl -sf -K curl.cfg; sha256sum -c --quiet chunks.sha256; "
                      "xargs cat < parts > bundle; sha256sum -c --quiet bundle.sha256")
        self.warm()
        t0 = time.monotonic()
        r = subprocess.run(["bash", "-c", script], cwd=d, capture_output=True)
        dt = time.monotonic() - t0
        shutil.rmtree(d, ignore_errors=True)
        if r.returncode != 0:
            raise SystemExit("tool pipeline failed: " + r.stderr.decode())
        return dt

    def start_seed(self, rid):
        """A `serve` device whose cache holds the whole release, listed as the release's only seed
        with its loopback address."""
        data, dev = self.device()
        cache = os.path.join(data, "cache", rid)
        os.makedirs(cache, exist_ok=True)
        for c in self.releases[rid]["chunks"]:
            os.link(os.path.join(self.root, rid, "chunk", str(c["index"])), os.path.join(cache, "%06d.part" % c["index"]))
        out_path = os.path.join(self.work, "serve%d.out" % self.counter)
        with open(out_path, "wb") as out:
            p = subprocess.Popen([self.bin, "serve"], env=dict(self.env, KEVANTOR_P2P_DATA=data), stdout=out,
                                 stderr=subprocess.STDOUT)
        self.procs.append(p)
        addrs = None
        for _ in range(200):  # until the three lines are out
            with open(out_path, "rb") as f:
                text = f.read().decode()
            if "已注册 release 数" in text:
                line = next(ln for ln in text.splitlines() if ln.startswith("监听地址: "))
                addrs = json.loads(line[len("监听地址: "):])
                break
            time.sleep(0.05)
        if addrs is None:
            raise SystemExit("serve did not start")
        loopback = [a for a in addrs if a.startswith("/ip4/127.")]
        seeds = [{"device_id": dev, "release_id": rid, "chunks": [c["index"] for c in self.releases[rid]["chunks"]],
                  "peer_id": dev, "addrs": loopback}]
        with open(os.path.join(self.root, rid, "seeds.json"), "w") as f:
            json.dump(seeds, f)
        return p, data

    def start_js_seed(self, rid):
        """tests/interop/js_seed.mjs serving the release's chunk files, listed as its only seed."""
        p = subprocess.Popen(["node", "--import", "file://" + os.path.join(INTEROP, "polyfill.mjs"),
                              os.path.join(INTEROP, "js_seed.mjs"), rid, os.path.join(self.root, rid, "chunk")],
                             cwd=INTEROP, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        ready = json.loads(p.stdout.readline() or b"{}")
        if ready.get("event") != "ready":
            raise SystemExit("js seed did not start")
        # Its request lines are not read: they go to a pipe that is drained in the background.
        threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
        loopback = [a for a in ready["addrs"] if a.startswith("/ip4/127.")]
        seeds = [{"device_id": "js-seed", "release_id": rid, "chunks": [c["index"] for c in self.releases[rid]["chunks"]],
                  "peer_id": ready["peer"], "addrs": loopback}]
        with open(os.path.join(self.root, rid, "seeds.json"), "w") as f:
            json.dump(seeds, f)
        return p

    def stop_js_seed(self, rid, p):
        p.stdin.close()
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        os.unlink(os.path.join(self.root, rid, "seeds.json"))

    @staticmethod
    def peak_rss_kib(pid):
        """The process's peak resident set so far (VmHWM), in KiB."""
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop_seed(self, rid, seed):
        p, data = seed
        p.send_signal(signal.SIGINT)
        p.wait(timeout=20)
        os.unlink(os.path.join(self.root, rid, "seeds.json"))
        shutil.rmtree(data, ignore_errors=True)


class Stalled(Exception):
    def __init__(self, cached):
        super().__init__(cached)
        self.cached = cached


def mbps(size, seconds):
    return size / MIB / seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--chunk-fetch", help="bench/chunk_fetch binary (its per-phase figures are printed)")
    ap.add_argument("--large", action="store_true", help="add 1 GiB releases to the matrix (several minutes)")
    ap.add_argument("--work")
    ap.add_argument("--central-mib", type=int, default=256)
    ap.add_argument("--memory-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--load-only", action="store_true", help="only the 8-downloader run and its seed's peak RSS")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    own_work = args.work is None
    if own_work:
        args.work = tempfile.mkdtemp(prefix="kv-bench-download-")
    b = Bench(args)
    try:
        run(b, args)
    finally:
        b.close()
        if own_work:
            shutil.rmtree(args.work, ignore_errors=True)


def matrix(b, args):
    """central, one serve seed and one js seed side by side, with peak RSS."""
    sizes = [64] + ([1024] if args.large else [])
    print("matrix: MiB/s (requester peak RSS MiB); serve seed peak RSS; ratio = serve p2p / central")
    print("  %-18s %-18s %-18s %-18s %9s %6s" % ("release", "central", "serve seed", "js seed", "seed RSS", "ratio"))
    for mib in sizes:
        for cs in (64 * KIB, MIB):
            rid = "m%d-%d" % (mib, cs // KIB)
            size = mib * MIB
            b.release(rid, size, cs)
            t_c, rss_c = b.best_with_rss(rid)
            seed = b.start_seed(rid)
            limit_s = max(60.0, 20 * t_c)
            try:
                t_s, rss_s = b.best_with_rss(rid, timeout=limit_s)
                serve = "%7.1f (%5.1f)" % (mbps(size, t_s), rss_s / 1024)
            except Stalled:
                t_s, serve = None, "stalled"
            seed_rss = b.peak_rss_kib(seed[0].pid)
            b.stop_seed(rid, seed)
            js = b.start_js_seed(rid)
            try:
                t_j, rss_j = b.best_with_rss(rid, timeout=max(120.0, 40 * t_c))
                jstext = "%7.1f (%5.1f)" % (mbps(size, t_j), rss_j / 1024)
            except Stalled:
                jstext = "stalled"
            b.stop_js_seed(rid, js)
            label = "%d MiB / %s" % (mib, "1 MiB" if cs == MIB else "64 KiB")
            print("  %-18s %-18s %-18s %-18s %6.1f MiB %6s" % (
                label, "%7.1f (%5.1f)" % (mbps(size, t_c), rss_c / 1024), serve, jstext, seed_rss / 1024,
                "%.2f" % (t_c / t_s) if t_s else "-"))
            b.drop_release(rid)
    if args.chunk_fetch:
        print("chunk_fetch per phase (seed in a child process, as a serve seed runs):")
        for cs, n in ((64 * KIB, 256), (MIB, 64)):
            b.warm()
            r = subprocess.run([args.chunk_fetch, "--fork", "--phases", "--size", str(cs), "--chunks", str(n),
                                "--rounds", "3"], capture_output=True, text=True)
            for line in r.stdout.splitlines():
                print("  " + line)
            if r.returncode != 0:
                print("  chunk_fetch failed: " + r.stderr.strip())


def run(b, args):
    if args.load_only:
        load(b)
        return
    print("== download benchmarks (best of %d runs; times include process start and the 0.6 s dial pause)" % b.runs)
    matrix(b, args)

    # Central path.
    size = args.central_mib * MIB
    rid = "central"
    b.release(rid, size, MIB)
    t_dl = b.best(lambda: b.download(rid)[0])
    t_tools = b.best(lambda: b.tool_pipeline(rid))
    t_curl = b.best(lambda: b.tool_pipeline(rid, to_null=True))
    print("central: %d MiB in 1 MiB chunks, no seeds" % args.central_mib)
    print("  download                          %7.3f s  %8.1f MiB/s" % (t_dl, mbps(size, t_dl)))
    print("  curl + sha256sum + cat + sha256sum %6.3f s  %8.1f MiB/s" % (t_tools, mbps(size, t_tools)))
    print("  curl to /dev/null                 %7.3f s  %8.1f MiB/s" % (t_curl, mbps(size, t_curl)))
    print("  ratio tools/download              %7.2f   (target >= 1.0)" % (t_tools / t_dl))
    print("  ratio curl-only/download          %7.2f   (transport ceiling)" % (t_curl / t_dl))

    # P2P path: the same release from one seed. A download slower than ten times the central one
    # is stopped and reported with how far it came.
    seed = b.start_seed(rid)
    before = b.counts().get(rid, 0)
    limit_s = max(60.0, 10 * t_dl)
    print("p2p: the same release from one local serve seed")
    try:
        t_p2p = b.best(lambda: b.download(rid, timeout=limit_s)[0])
        from_tracker = b.counts().get(rid, 0) - before
        print("  download                          %7.3f s  %8.1f MiB/s  (chunks from the tracker, all runs: %d)"
              % (t_p2p, mbps(size, t_p2p), from_tracker))
        print("  ratio p2p/central throughput      %7.2f   (target >= 0.15)" % (t_dl / t_p2p))
    except Stalled as e:
        from_tracker = b.counts().get(rid, 0) - before
        print("  NOT FINISHED within %.0f s: %d of %d chunks cached, %d of them from the tracker"
              % (limit_s, e.cached, len(b.releases[rid]["chunks"]), from_tracker))
        print("  ratio p2p/central throughput      < %.2f   (target >= 0.15)" % (t_dl / limit_s))
    b.stop_seed(rid, seed)
    b.drop_release(rid)

    # Memory.
    free = shutil.disk_usage(b.work).free
    mem_mib = args.memory_mib
    if free < mem_mib * MIB * 4:
        mem_mib = 512
        print("memory: disk is short (%d MiB free), using 512 MiB" % (free // MIB))
    rid = "memory"
    b.release(rid, mem_mib * MIB, MIB)
    t, peak = b.download(rid, rss=True)
    limit = 64 * 1024 + 2 * 1024
    print("memory: %d MiB release in 1 MiB chunks, central" % mem_mib)
    print("  peak RSS %.1f MiB in %.3f s  (target <= %.0f MiB)" % (peak / 1024, t, limit / 1024))
    b.drop_release(rid)

    # Growth with the store on.
    small, large = 256, 1024
    cs = 64 * 1024
    b.release("growth-s", small * cs, cs)
    b.release("growth-l", large * cs, cs)
    b.release("growth-1", cs, cs)
    t_0 = b.best(lambda: b.download("growth-1")[0])
    t_s = b.best(lambda: b.download("growth-s")[0])
    t_l = b.best(lambda: b.download("growth-l")[0])
    print("growth: store on, 64 KiB chunks")
    print("  %4d chunks %7.3f s;  %4d chunks %7.3f s;  ratio %.2f  (target <= 4.5)" % (small, t_s, large, t_l, t_l / t_s))
    print("  without the fixed cost of a 1-chunk download (%.3f s): ratio %.2f" % (t_0, (t_l - t_0) / (t_s - t_0)))
    b.drop_release("growth-1")
    b.drop_release("growth-s")
    b.drop_release("growth-l")

    load(b)


def load(b):
    """One seed, 8 downloaders at once."""
    rid = "load"
    load_mib = 64
    b.release(rid, load_mib * MIB, MIB)
    seed = b.start_seed(rid)
    before = b.counts().get(rid, 0)
    devices = [b.device()[0] for _ in range(8)]
    b.warm()
    t0 = time.monotonic()
    procs = [subprocess.Popen([b.bin, "download", rid, "--seed", "false"], env=dict(b.env, KEVANTOR_P2P_DATA=d),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for d in devices]
    deadline = t0 + 180
    rcs = []
    for p in procs:
        try:
            rcs.append(p.wait(timeout=max(0.1, deadline - time.monotonic())))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            rcs.append(None)
    dt = time.monotonic() - t0
    unfinished = sum(1 for rc in rcs if rc is None)
    for p in procs:
        p.stderr.close()
    ok = sum(1 for d, rc in zip(devices, rcs) if rc == 0 and b.check_output(d, rid))
    central = b.counts().get(rid, 0) - before
    seed_rss = b.peak_rss_kib(seed[0].pid)
    b.stop_seed(rid, seed)
    print("load: one serve seed, 8 downloaders at once, %d MiB release in 1 MiB chunks" % load_mib)
    print("  seed peak RSS %.1f MiB  (target < 64 MiB)" % (seed_rss / 1024))
    if unfinished:
        print("  NOT FINISHED: %d of 8 downloads still running after 180 s and stopped" % unfinished)
    print("  %d/8 files verified in %.3f s, %.1f MiB/s in all; chunks from the tracker: %d"
          % (ok, dt, ok * load_mib / dt, central))
    for d in devices:
        shutil.rmtree(d, ignore_errors=True)
    b.drop_release(rid)


if __name__ == "__main__":
    main()
