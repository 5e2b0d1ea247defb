"""download and serve: tracker-only downloads, the cache, the store, and a second device served by
a seed. Real binary, one data directory per device, everything on loopback."""
import os
import signal
import subprocess

from kvtest import BIN, CHUNK, LOG_LINE, RELEASE, SIZE, Lines, ReleaseTest, scaled


class Download(ReleaseTest):
    def test_tracker_only_download_verifies_and_registers(self):
        data, dev = self.device("a")
        r = self.download(data, env={"KEVANTOR_ADMIN_KEY": "K"})
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        path = os.path.join(data, "downloads", "Demo_App-1.0.bin")
        self.assertIn("下载完成: " + path + "\n", out)
        self.assertIn("已注册为供片节点\n", out)
        self.assertIn("开始下载", out)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), self.bundle)
        self.assertEqual(len(self.chunk_requests(dev)), (SIZE + CHUNK - 1) // CHUNK)
        seeds = self.tracker.state()["seeds"][RELEASE]
        self.assertEqual(len(seeds), 1)
        self.assertEqual(seeds[0]["device_id"], "")
        self.assertEqual(seeds[0]["chunks"], list(range(5)))
        self.assertTrue(all(a.endswith("/quic-v1") for a in seeds[0]["addrs"]))
        # tasks shows the finished task.
        t = self.run_bin("tasks", env={"KEVANTOR_P2P_DATA": data})
        self.assertIn("Demo_App@1.0", t.stdout.decode())
        self.assertIn("done", t.stdout.decode())

    def test_cached_chunks_are_not_fetched_again(self):
        data, dev = self.device("a")
        cache = os.path.join(data, "cache", RELEASE)
        os.makedirs(cache, exist_ok=True)
        with open(os.path.join(cache, "000000.part"), "wb") as f:
            f.write(self.bundle[:CHUNK])
        with open(os.path.join(cache, "000001.part"), "wb") as f:
            f.write(b"corrupt")
        r = self.download(data, "--seed", "false")
        self.assertEqual(r.returncode, 0, r.stderr)
        fetched = sorted(int(q["path"].rsplit("/", 1)[1]) for q in self.chunk_requests(dev))
        self.assertEqual(fetched, [1, 2, 3, 4])
        self.assertNotIn("已注册为供片节点", r.stdout.decode())
        self.assertFalse(any(q["method"] == "POST" for q in self.tracker.requests()))

    def test_without_admin_key_and_without_store(self):
        data, _ = self.device("a")
        os.makedirs(os.path.join(data, "state.db"))
        r = self.download(data)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("未配置 admin key，跳过供片注册", out)
        self.assertEqual(out.count("本地存储不可用（进度不落库）: "), 1)
        self.assertIn("下载完成: ", out)

    def test_refused_manifest_fails_before_start(self):
        data, _ = self.device("a")
        r = self.run_bin("download", "no-such-release", env={"KEVANTOR_P2P_DATA": data})
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith("Error: 下载 manifest 失败: HTTP 404 Not Found"), r.stderr)
        self.assertNotIn("开始下载", r.stdout.decode())

    def test_a_refusal_body_cannot_send_escape_sequences(self):
        data, _ = self.device("a")
        self.script({"manifest": [{"status": 403, "body": "no\x1b[2J\u009b\tway\nsee admin"}]})
        r = self.download(data)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(),
                         "Error: 下载 manifest 失败: HTTP 403 Forbidden no\\x1b[2J\\u{9b}\\tway\nsee admin\n")

    def test_second_device_downloads_from_a_serving_seed(self):
        seed_data, seed_dev = self.device("seed")
        r = self.download(seed_data, "--seed", "false")
        self.assertEqual(r.returncode, 0, r.stderr)
        env = dict(self.env, KEVANTOR_P2P_DATA=seed_data, KEVANTOR_ADMIN_KEY="K")
        err_path = os.path.join(self.tmp, "serve.stderr")
        with open(err_path, "wb") as err:
            serve = subprocess.Popen([BIN, "serve"], env=env, stdout=subprocess.PIPE, stderr=err)
        self.addCleanup(serve.stdout.close)
        out = Lines(serve.stdout)
        try:
            lines = []
            while len(lines) < 3:  # result lines; log lines of the stacks may come in between
                line = out.next(scaled(30), "serve's start").decode()
                self.assertTrue(line, "serve ended early")
                if not LOG_LINE.match(line):
                    lines.append(line)
            self.assertEqual(lines[0], "供片节点在线 peer_id=%s\n" % seed_dev)
            self.assertTrue(lines[1].startswith("监听地址: ["), lines[1])
            self.assertEqual(lines[2], "已注册 release 数: 1\n")
            dl_data, dl_dev = self.device("downloader")
            r = self.download(dl_data, "--seed", "false")
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(dl_data, "downloads", "Demo_App-1.0.bin"), "rb") as f:
                self.assertEqual(f.read(), self.bundle)
            self.assertEqual(self.chunk_requests(dl_dev), [])
            self.assertIn("connected=1", r.stdout.decode())
        finally:
            serve.send_signal(signal.SIGINT)
            try:
                serve.wait(timeout=scaled(20))
            except subprocess.TimeoutExpired:
                serve.kill()
                serve.wait()
                raise
        rest = []
        while line := out.next(scaled(5), "serve's output"):
            rest.append(line)
        with open(err_path, "rb") as f:
            self.assertEqual(serve.returncode, 0, f.read())
        self.assertTrue(b"".join(rest).decode().endswith("退出供片\n"), rest)


class SharedDataDirectory(ReleaseTest):
    def test_two_downloads_of_one_release_at_once_both_succeed(self):
        # Both fetch every chunk into the same cache and check it while the other rewrites it; a
        # chunk file rewritten in place was seen torn ("分片 N 缺失或校验不通过").
        import shutil
        data, _ = self.device("a")
        e = dict(self.env, KEVANTOR_P2P_DATA=data)
        for attempt in range(5):
            for d in ("cache", "downloads"):
                shutil.rmtree(os.path.join(data, d), ignore_errors=True)
            procs = [subprocess.Popen([BIN, "download", RELEASE, "--seed", "false"], env=e, cwd=self.tmp,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
            for p in procs:
                out, err = p.communicate(timeout=scaled(120))
                self.assertEqual(p.returncode, 0, "attempt %d: %s" % (attempt, err.decode()))
                self.assertIn("下载完成: ", out.decode())
            self.assert_output(data)
