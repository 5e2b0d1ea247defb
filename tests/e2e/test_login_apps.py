"""login, apps and version run as a user would, against the fake tracker."""
import json
import os
import re
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fake_tracker"))

import kvtest  # noqa: E402
from harness import FakeTracker  # noqa: E402

WARN_RE = re.compile(r"WARN.*kevantor_p2p_client: tracker 健康检查未通过（(.*)），仍尝试兑换")


def config_text(device, token, expires, tracker):
    def s(v):
        return "null" if v is None else '"%s"' % v
    return ('{\n  "device_id": %s,\n  "token": %s,\n  "expires_at": %s,\n  "tracker": %s\n}'
            % (s(device), s(token), s(expires), s(tracker)))


class LoginTest(kvtest.BinaryTest):
    def init(self, tracker_url):
        r = self.run_bin("init", env={"KEVANTOR_TRACKER": tracker_url})
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode().splitlines()[0].split(" = ")[1]

    def config_bytes(self):
        with open(self.path("config.json"), "rb") as f:
            return f.read()

    def test_login_stores_token_and_prints_both_lines(self):
        with FakeTracker(["--invite", "C1", "--invite", "C2", "--expires-at", "2027-03-01T00:00:00Z"],
                         script={"health": [{"status": 503}]}) as t:
            device = self.init(t.url)
            r = self.run_bin("login", "--code", "C1")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, b"")
            lines = r.stdout.decode().splitlines()
            warnings = [m.group(1) for m in map(WARN_RE.search, lines) if m]
            self.assertEqual(warnings, [t.url])  # the address in force, not the error
            cfg = self.path("config.json")
            self.assertEqual(lines[-2:], ["兑换成功，token 已存本地（%s）" % cfg, "绑定设备 = %s" % device])
            self.assertEqual(len(lines), 3)
            self.assertEqual(self.config_bytes().decode(),
                             config_text(device, "tok-C1", "2027-03-01T00:00:00Z", t.url))
            self.assertEqual(stat.S_IMODE(os.stat(cfg).st_mode), 0o600)

            # A second code: healthy tracker, no warning, the new token replaces the old one.
            r = self.run_bin("login", "--code", "C2")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.decode(),
                             "兑换成功，token 已存本地（%s）\n绑定设备 = %s\n" % (cfg, device))
            self.assertEqual(self.config_bytes().decode(),
                             config_text(device, "tok-C2", "2027-03-01T00:00:00Z", t.url))
            self.assertEqual(stat.S_IMODE(os.stat(cfg).st_mode), 0o600)

            reqs = t.requests()
            self.assertEqual([q["endpoint"] for q in reqs], ["health", "redeem", "health", "redeem"])
            self.assertEqual(reqs[1]["body"], '{"code":"C1","device_id":"%s"}' % device)

    def test_login_failures_leave_config_alone(self):
        with FakeTracker(["--any-invite"], script={"redeem": [
                {"status": 400, "body": ""},
                {"body": '{"token":"t","expires_at":"e","device_id":"someone-else"}'}]}) as t:
            device = self.init(t.url)
            before = self.config_bytes()
            self.assertEqual(before.decode(), config_text(device, None, None, t.url))

            r = self.run_bin("login", "--code", "X")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.decode(), "Error: 兑换失败: HTTP 400 Bad Request \n")

            r = self.run_bin("login", "--code", "X")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.decode(), "Error: 兑换返回的 device_id 与本机不符\n")
            self.assertEqual(r.stdout, b"")
            self.assertEqual(self.config_bytes(), before)

    def test_login_unreachable_tracker(self):
        url = "http://127.0.0.1:1"
        self.init(url)
        before = self.config_bytes()
        r = self.run_bin("login", "--code", "X")
        self.assertEqual(r.returncode, 1)
        warnings = [m.group(1) for m in map(WARN_RE.search, r.stdout.decode().splitlines()) if m]
        self.assertEqual(warnings, [url])
        err = r.stderr.decode()
        self.assertTrue(err.startswith("Error: 兑换邀请码失败\n\nCaused by:\n"), err)
        self.assertIn("error sending request for url (http://127.0.0.1:1/api/invite/redeem)", err)
        self.assertEqual(self.config_bytes(), before)


class AppsVersionTest(kvtest.BinaryTest):
    def test_apps_lines(self):
        apps = [
            {"id": "a" * 30, "name": "编辑器", "version": "1.2", "release_id": "r-1", "signed": True},
            {"id": "tool", "name": "Tool", "version": "0.9.10-beta.1", "release_id": "rel-0002", "signed": False},
        ]
        apps_file = os.path.join(self.tmp, "apps.json")
        with open(apps_file, "w", encoding="utf-8") as f:
            json.dump(apps, f, ensure_ascii=False)
        with FakeTracker(["--apps-file", apps_file]) as t:
            r = self.run_bin("apps", env={"KEVANTOR_TRACKER": t.url})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.decode(),
                             "a" * 30 + " " + "编辑器" + " " * 25 + " v1.2" + " " * 9 + " release=r-1" + " " * 17
                             + " signed=true\n"
                             + "tool" + " " * 20 + " Tool" + " " * 24 + " v0.9.10-beta.1 release=rel-0002"
                             + " " * 12 + " signed=false\n")
            # No config.json is written by apps; the identity is created.
            self.assertFalse(os.path.exists(self.path("config.json")))
            self.assertTrue(os.path.exists(self.path("identity.proto")))

    def test_apps_empty_and_errors(self):
        with FakeTracker(script={"apps": [{"status": 500, "body": '{"apps":[]}'}, {"body": "oops"}]}) as t:
            env = {"KEVANTOR_TRACKER": t.url}
            r = self.run_bin("apps", env=env)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "商店暂无软件\n".encode(), b""))
            r = self.run_bin("apps", env=env)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, b"")
            self.assertEqual(r.stderr.decode(),
                             "Error: error decoding response body\n\nCaused by:\n"
                             "    expected value at line 1 column 1\n")

    def test_version(self):
        with FakeTracker(["--gen-release", "r1,app=app2,version=3.1.4,size=10"]) as t:
            env = {"KEVANTOR_TRACKER": t.url + "/"}
            r = self.run_bin("version", "app2", env=env)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"3.1.4\n", b""))
            r = self.run_bin("version", "nope", env=env)
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.decode().startswith("Error: error decoding response body\n"))
            self.assertEqual([q["target"] for q in t.requests()], ["/api/version?app=app2", "/api/version?app=nope"])

    def test_https_tracker_with_test_ca(self):
        with FakeTracker(["--gen-release", "r1,app=app2,version=3.1.4,size=10"], tls=True) as t:
            env = {"KEVANTOR_TRACKER": t.url, "SSL_CERT_FILE": t.ca_file}
            r = self.run_bin("version", "app2", env=env)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"3.1.4\n", b""))
            env["SSL_CERT_FILE"] = os.path.join(self.tmp, "no-such-ca.pem")
            r = self.run_bin("version", "app2", env=env)
            self.assertEqual(r.returncode, 1)
            self.assertIn("certificate verify failed", r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
