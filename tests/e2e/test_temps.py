"""Temporaries left by killed writers: gc and the WebRTC helper's start remove those whose writer
is gone (chunk write-backs in the cache, bundles, config/identity writes) and keep a live writer's,
also when the writer and gc run in different PID namespaces."""
import os
import subprocess

from kvtest import BIN, BinaryTest, scaled
from test_webrtc import Helper

MIB = 1048576
# A writer of the program's own kind (the file writer, holding its temporary until told to commit).
HOLDER = os.path.join(os.environ.get("KV_BUILD_DIR", ""), "tests", "unit", "core", "kv_temp_holder")
NEW_PID_NAMESPACE = ["unshare", "-p", "-f", "--mount-proc"]


def start_time(pid):
    """Field 22 of /proc/PID/stat, the process's start time in clock ticks since boot."""
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[22 - 3])


class Temporaries(BinaryTest):
    def setUp(self):
        super().setUp()
        # A live writer (started here, ended by the test) and a pid that no process has any more.
        self.live = subprocess.Popen(["sleep", "infinity"])
        self.addCleanup(self.live.wait)
        self.addCleanup(self.live.kill)
        ended = subprocess.Popen(["true"])
        ended.wait()
        self.dead = ended.pid
        self.live_name = ".000008.part~%d-%d-1.tmp" % (self.live.pid, start_time(self.live.pid))

    def write(self, rel, size):
        p = self.path(*rel.split("/"))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(b"x" * size)
        return p

    def cache_files(self):
        """A cut write-back of each form beside a chunk file and a live writer's temporary."""
        stale = [self.write("cache/R1/.000006.part.%d-12345678901234567890.tmp" % self.dead, MIB),
                 self.write("cache/R1/.000007.part~%d-5-18446744073709551615.tmp" % self.dead, MIB // 2)]
        kept = [self.write("cache/R1/000006.part", 100), self.write("cache/R1/" + self.live_name, 100)]
        return stale, kept

    def test_gc_removes_dead_writers_temporaries_and_counts_their_bytes(self):
        stale, kept = self.cache_files()
        stale += [self.write("downloads/.download~%d-1-12345678901234567890.tmp" % self.dead, MIB // 4),
                  self.write(".config.json.%d-7.tmp" % self.dead, MIB // 4)]
        kept += [self.write("downloads/.download~%d-%d-9.tmp" % (self.live.pid, start_time(self.live.pid)), 10),
                 # The older bundle temporary's form is a finished bundle's name (app ".download",
                 # an ELF bundle, from an earlier version): a download, kept while it is young.
                 self.write("downloads/.download-%d-1-12345678901234567890.tmp" % self.dead, 10)]

        r = self.run_bin("gc", "--dry-run")
        self.assertEqual(r.returncode, 0, r.stderr)
        for p in stale + kept:
            self.assertTrue(os.path.exists(p), p)

        r = self.run_bin("gc")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode().splitlines(), ["GC 完成：清理缓存目录 0 个 / 成品 0 个 / 释放 2.00 MB"])
        for p in stale:
            self.assertFalse(os.path.exists(p), p)
        for p in kept:
            self.assertTrue(os.path.exists(p), p)

    def test_helper_start_removes_dead_writers_chunk_temporaries(self):
        r = self.run_bin("whoami")
        self.assertEqual(r.returncode, 0, r.stderr)
        device_id = r.stdout.decode().splitlines()[0].split(" = ")[1]
        stale, kept = self.cache_files()
        # A suffix that is not valid UTF-8 counts as none: the bare device id.
        h = Helper(self, "ws://127.0.0.1:1/ws", env={"KEVANTOR_HELPER_SUFFIX": b"ab\xff"})
        self.addCleanup(h.kill)
        h.wait_for(lambda: "helper 连接异常" in h.text(), scaled(20), "the first session's end")
        self.assertTrue(h.text().startswith("WebRTC helper: device_id=%s room=kevantor role=helper\n" % device_id),
                        h.text())
        for p in stale:
            self.assertFalse(os.path.exists(p), p)
        for p in kept:
            self.assertTrue(os.path.exists(p), p)

    def test_gc_keeps_a_live_writers_temporary_in_another_pid_namespace(self):
        if not os.path.exists(HOLDER):
            self.skipTest("kv_temp_holder is not built (%s)" % HOLDER)
        if subprocess.run(NEW_PID_NAMESPACE + ["true"], capture_output=True).returncode != 0:
            self.skipTest("unshare -p -f --mount-proc does not run here (it needs root, or CAP_SYS_ADMIN): "
                          "the writer and gc cannot be put in PID namespaces of their own")
        for n, (writer_apart, gc_apart) in enumerate(((True, False), (False, True))):
            with self.subTest(writer_apart=writer_apart, gc_apart=gc_apart):
                release = self.path("cache", "R%d" % n)
                os.makedirs(release)
                # A chunk temporary being written, the writer's pid meaningless where gc runs.
                with subprocess.Popen((NEW_PID_NAMESPACE if writer_apart else []) + [HOLDER, "hold", release],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE) as writer:
                    temp = writer.stdout.readline().decode().strip()
                    self.assertTrue(os.path.exists(temp), temp)
                    dead = self.write("cache/R%d/.000002.part~%d-1-2.tmp" % (n, self.dead), MIB)

                    r = subprocess.run((NEW_PID_NAMESPACE if gc_apart else []) + [BIN, "gc"], env=self.env,
                                       cwd=self.tmp, capture_output=True, timeout=scaled(60))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout.decode().splitlines(),
                                     ["GC 完成：清理缓存目录 0 个 / 成品 0 个 / 释放 1.00 MB"])
                    self.assertFalse(os.path.exists(dead))
                    self.assertTrue(os.path.exists(temp), temp)

                    # The writer finishes (leaving the block closes its input, which ends it too):
                    # its file lands whole under its final name.
                    writer.stdin.write(b"\n")
                    writer.stdin.flush()
                    self.assertEqual(writer.stdout.readline(), b"committed\n")
                self.assertEqual(writer.returncode, 0)
                with open(os.path.join(release, "000001.part"), "rb") as f:
                    self.assertEqual(f.read(), b"held")
