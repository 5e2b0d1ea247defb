import os
import time

from kvtest import BinaryTest

DAY = 86400


def set_age(path, days):
    t = time.time() - days * DAY
    os.utime(path, (t, t), follow_symlinks=False)


class CommandLine(BinaryTest):
    def assert_untouched(self):
        self.assertFalse(os.path.exists(self.data), "the data directory was created")

    def test_no_arguments_shows_the_help(self):
        r = self.run_bin()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        out = r.stdout.decode()
        self.assertIn("Kevantor 桌面下载器", out)
        self.assertIn("列出本地下载任务（来自 SQLite 本地库）", out)
        self.assertLess(out.index("init"), out.index("gc "))
        self.assert_untouched()

    def test_version(self):
        r = self.run_bin("--version")
        self.assertEqual((r.returncode, r.stdout), (0, b"kevantor-downloader 1.1.0\n"))
        self.assert_untouched()

    def test_refused_lines_touch_nothing(self):
        for args in (["-v"], ["bogus"], ["--dry-run", "gc"], ["gc", "--cache-days=-1"],
                     ["download", "R1", "--seed", "no"], ["tasks", "--limit", "1.5"], ["login"]):
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertNotEqual(r.stderr, b"")
                self.assertNotIn(b"Error: ", r.stderr)  # the parser's message, not the exit report
                self.assert_untouched()


class Gc(BinaryTest):
    def lines(self, r):
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        return r.stdout.decode().splitlines()

    def write(self, rel, size, age_days=None):
        p = self.path(*rel.split("/"))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(b"x" * size)
        if age_days is not None:
            set_age(p, age_days)
        return p

    def test_dry_run_reports_and_deletes_nothing(self):
        r = self.run_bin("gc", "--dry-run")
        self.assertEqual(self.lines(r), ["dry-run：缓存保留 30 天 / 成品保留 90 天（本轮不删除）",
                                         "数据目录: " + self.data])
        self.assertTrue(os.path.isdir(self.path("cache")))
        self.assertTrue(os.path.isdir(self.path("downloads")))
        self.assertFalse(os.path.exists(self.path("identity.proto")))

        self.write("cache/old/000000.part", 10)
        set_age(self.path("cache", "old"), 400)
        r = self.run_bin("gc", "--dry-run", "--cache-days", "+7", "--download-days=0")
        self.assertEqual(self.lines(r)[0], "dry-run：缓存保留 7 天 / 成品保留 0 天（本轮不删除）")
        self.assertTrue(os.path.exists(self.path("cache", "old", "000000.part")))

    def test_removes_old_entries_and_reports_mebibytes(self):
        self.write("cache/old/000000.part", 1048576)
        self.write("cache/old/000001.part", 262144)
        set_age(self.path("cache", "old"), 31)
        self.write("cache/fresh/000000.part", 100)
        self.write("cache/stray.part", 100, age_days=400)
        self.write("downloads/app-1.0.zip", 262144, age_days=91)
        self.write("downloads/app-2.0.zip", 100, age_days=89)

        r = self.run_bin("gc")
        self.assertEqual(self.lines(r), ["GC 完成：清理缓存目录 1 个 / 成品 1 个 / 释放 1.50 MB"])
        self.assertFalse(os.path.exists(self.path("cache", "old")))
        self.assertFalse(os.path.exists(self.path("downloads", "app-1.0.zip")))
        for kept in ("cache/fresh/000000.part", "cache/stray.part", "downloads/app-2.0.zip"):
            self.assertTrue(os.path.exists(self.path(*kept.split("/"))), kept)
        self.assertFalse(os.path.exists(self.path("identity.proto")))

        # 131072 bytes are 0.125 MiB: the tie goes to the even digit.
        self.write("downloads/small.zip", 131072, age_days=95)
        r = self.run_bin("gc")
        self.assertEqual(self.lines(r), ["GC 完成：清理缓存目录 0 个 / 成品 1 个 / 释放 0.12 MB"])

        r = self.run_bin("gc")
        self.assertEqual(self.lines(r), ["GC 完成：清理缓存目录 0 个 / 成品 0 个 / 释放 0.00 MB"])

    def test_unusable_data_directory_fails_with_the_exit_report(self):
        os.makedirs(self.tmp, exist_ok=True)
        blocker = os.path.join(self.tmp, "file")
        with open(blocker, "w") as f:
            f.write("x")
        r = self.run_bin("gc", env={"KEVANTOR_P2P_DATA": os.path.join(blocker, "data")})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertTrue(r.stderr.startswith(b"Error: "), r.stderr)
        self.assertIn(b"(os error ", r.stderr)
