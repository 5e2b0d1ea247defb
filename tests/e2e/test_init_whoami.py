import json
import os
import stat

from kvtest import BinaryTest


class InitWhoami(BinaryTest):
    def test_whoami_creates_identity_and_prints_same_id_twice(self):
        r = self.run_bin("whoami")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 2)
        dev = lines[0].removeprefix("device_id = ")
        self.assertEqual(lines[1], "peer_id   = " + dev)
        self.assertEqual(len(dev), 52)
        self.assertTrue(dev.startswith("12D3KooW"))
        with open(self.path("identity.proto"), "rb") as f:
            raw = f.read()
        self.assertEqual(len(raw), 68)
        self.assertEqual(raw[:4], b"\x08\x01\x12\x40")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("identity.proto")).st_mode), 0o600)
        self.assertFalse(os.path.exists(self.path("config.json")))
        again = self.run_bin("whoami")
        self.assertEqual(again.stdout, r.stdout)

    def test_init_writes_config_and_keeps_stored_tracker(self):
        r = self.run_bin("init", env={"KEVANTOR_TRACKER": "http://127.0.0.1:9"})
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode().splitlines()
        dev = out[0].removeprefix("device_id = ")
        self.assertEqual(out[1], "data_dir  = " + self.data)
        self.assertEqual(out[2], "初始化完成")
        with open(self.path("config.json"), "rb") as f:
            text = f.read()
        self.assertEqual(text, ('{\n  "device_id": "%s",\n  "token": null,\n  "expires_at": null,\n'
                                '  "tracker": "http://127.0.0.1:9"\n}' % dev).encode())
        self.assertEqual(stat.S_IMODE(os.stat(self.path("config.json")).st_mode), 0o600)
        # A later, different environment value does not change the stored address; a stored token stays.
        cfg = json.loads(text)
        cfg["token"] = "tok"
        with open(self.path("config.json"), "w") as f:
            json.dump(cfg, f)
        r = self.run_bin("init", env={"KEVANTOR_TRACKER": "http://other"})
        self.assertEqual(r.returncode, 0, r.stderr)
        cfg = json.loads(open(self.path("config.json")).read())
        self.assertEqual(cfg["tracker"], "http://127.0.0.1:9")
        self.assertEqual(cfg["token"], "tok")

    def test_init_replaces_undecodable_config(self):
        os.makedirs(self.data)
        with open(self.path("config.json"), "w") as f:
            f.write('{"token":"lost"}')
        r = self.run_bin("init")
        self.assertEqual(r.returncode, 0, r.stderr)
        cfg = json.loads(open(self.path("config.json")).read())
        self.assertIsNone(cfg["token"])
        self.assertIsNone(cfg["expires_at"])

    def test_corrupt_identity_report(self):
        os.makedirs(self.data)
        with open(self.path("identity.proto"), "wb") as f:
            f.write(b"")
        r = self.run_bin("whoami")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        err = r.stderr.decode()
        self.assertTrue(err.startswith("Error: 身份文件损坏\n\nCaused by:\n    "), err)
        self.assertTrue(err.endswith("\n"))
        self.assertEqual(err.count("\n"), 4)
        with open(self.path("identity.proto"), "rb") as f:
            self.assertEqual(f.read(), b"")

    def test_data_dir_beside_executable_when_unset(self):
        # Only the layout matters here: with the variable unset the directory sits next to the binary,
        # which a test cannot write to in general; an empty value means the current directory.
        cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(cwd)
        r = self.run_bin("init", env={"KEVANTOR_P2P_DATA": ""}, cwd=cwd)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(cwd, "config.json")))
        self.assertTrue(os.path.isdir(os.path.join(cwd, "cache")))
        self.assertTrue(os.path.isdir(os.path.join(cwd, "downloads")))
