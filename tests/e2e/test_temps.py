"""Temporaries left by killed writers: gc and the WebRTC helper's start remove those whose writer
is gone (chunk write-backs in the cache, bundles, config/identity writes) and keep a live writer's."""
import os
import subprocess

from kvtest import BinaryTest, scaled
from test_webrtc import Helper

MIB = 1048576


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
        stale += [self.write("downloads/.download-%d-1-12345678901234567890.tmp" % self.dead, MIB // 4),
                  self.write(".config.json.%d-7.tmp" % self.dead, MIB // 4)]
        kept += [self.write("downloads/.download~%d-%d-9.tmp" % (self.live.pid, start_time(self.live.pid)), 10)]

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
