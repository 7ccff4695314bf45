"""API keys through the real binary: made in the console or with `quaylock
key`, sent as Authorization: Bearer on every console route, held to reading,
revoked; the secret never listed, logged or stored."""
import json
import os
import re
import subprocess
import tempfile
import unittest
import urllib.request

from harness import BIN, ConsoleClient, Quaylock, compact, err, signed_in, wait_until

PASSWORD = "Zq-correct-horse-7"
# The console routes a key does not open: the sign-in itself, and what is
# not the console's.
UNGATED = {"/api/login", "/api/logout", "/api/auth/check", "/api/public/whitelist"}
READ_ONLY = err("This API key may only read")
REVOKED = (401, err("Invalid or revoked API key"))


def key_command(data_dir, *args):
    env = {k: v for k, v in os.environ.items() if k not in ("ETCD_ENDPOINTS", "DATA_DIR")}
    env["DATA_DIR"] = data_dir
    return subprocess.run([os.path.abspath(BIN), "key", *args], env=env, capture_output=True,
                          text=True, timeout=60)


class Keys(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quaylock-keys-")
        users = os.path.join(self.tmp.name, "users.json")
        done = subprocess.run([os.path.abspath(BIN), "user", "add", "alice", "--file", users],
                              input=PASSWORD, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        policy = {"proxies": {name: {"ips": [], "ipWhitelist": True, "token": "tok-" + name}
                              for name in ("web", "db")}}
        self.ql = Quaylock(env={"USERS_FILE": users, "GEO_DISABLE": "1",
                                "METRICS_ADDR": "127.0.0.1:0"}, policy=policy).start()
        self.alice = signed_in(self.ql, {"username": "alice", "password": PASSWORD})

    def tearDown(self):
        self.ql.stop()
        self.ql.check_sanitizers()
        self.tmp.cleanup()

    def keys_file(self):
        return os.path.join(self.ql.data_dir, "api_keys.json")

    def bearer(self, secret, extra=None):
        return ConsoleClient(self.ql, headers={"Authorization": "Bearer " + secret, **(extra or {})})

    def make(self, body):
        reply = self.alice.json("POST", "/api/keys/add", body)
        self.assertTrue(reply["secret"].startswith("ql_"))
        return reply

    def console_routes(self):
        """The API routes the router has, as /metrics lists them."""
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.ql.metrics_port) as r:
            text = r.read().decode()
        routes = set(re.findall(r'quaylock_http_requests_total\{route="([^"]+)"\}', text))
        self.assertIn("/api/keys/add", routes)
        return sorted(r for r in routes if r.startswith("/api/") and r not in UNGATED)

    def test_a_key_opens_every_route_without_a_cookie_or_the_browser_check(self):
        made = self.make({"name": "deploy", "role": "admin"})
        self.assertEqual(made["key"], {"created": made["key"]["created"], "lastUsed": None,
                                       "name": "deploy", "readOnly": False, "role": "admin"})
        script = self.bearer(made["secret"])
        for route in self.console_routes():
            with self.subTest(route):
                status, _, body = script.get(route)
                if status == 405:
                    status, _, body = script.post(route, {})
                self.assertNotIn(status, (401, 403), body)
        # A script's write is taken whatever a browser would say of its origin.
        cross = self.bearer(made["secret"], {"Sec-Fetch-Site": "cross-site",
                                             "Origin": "https://elsewhere.example"})
        self.assertEqual(cross.json("POST", "/api/ip/add", {"name": "web", "ip": "198.51.100.7"}),
                         {"ok": True})
        with open(os.path.join(self.ql.data_dir, "audit.log")) as f:
            lines = [json.loads(line) for line in f]
        self.assertIn(("ip.add", "key:deploy"), [(l["action"], l["actor"]) for l in lines])
        self.assertIn(("key.add", "alice"), [(l["action"], l["actor"]) for l in lines])
        listed = self.alice.json("GET", "/api/keys")["keys"]
        self.assertEqual([k["name"] for k in listed], ["deploy"])
        self.assertIsNotNone(listed[0]["lastUsed"])
        # The secret is nowhere but in the one reply that made it.
        with open(self.keys_file()) as f:
            stored = f.read()
        for where in (json.dumps(listed), stored, self.ql.log(), json.dumps(lines)):
            self.assertNotIn(made["secret"], where)
        self.assertNotIn(made["secret"][3:], stored)

    def test_an_owner_key_manages_its_proxies_only(self):
        made = self.make({"name": "ci", "role": "owner", "proxies": ["web"]})
        script = self.bearer(made["secret"])
        self.assertEqual([r["proxyName"] for r in script.json("GET", "/api/list")["rules"]],
                         ["web"])
        self.assertEqual(script.post("/api/ip/add", {"name": "db", "ip": "198.51.100.7"})[::2],
                         (403, err("You can only manage your assigned proxy")))
        self.assertEqual(script.post("/api/keys/add", {"name": "more"})[::2],
                         (403, err("Administrator session required to manage API keys")))

    def test_a_read_only_key_made_with_the_command_reads_and_writes_nothing(self):
        done = key_command(self.ql.data_dir, "add", "monitor", "--read-only")
        self.assertEqual(done.returncode, 0, done.stderr)
        secret = done.stdout.splitlines()[-1]
        self.assertTrue(secret.startswith("ql_"))
        self.ql.wait_log(lambda l: l == "reloaded %s (1 key)" % self.keys_file())
        script = self.bearer(secret)
        self.assertEqual(len(script.json("GET", "/api/list")["rules"]), 2)
        for route, body in (("/api/ip/add", {"name": "web", "ip": "198.51.100.7"}),
                            ("/api/settings", {"strictUnlisted": True}),
                            ("/api/rule/remove", {"name": "web"}),
                            ("/api/keys/revoke", {"name": "monitor"})):
            with self.subTest(route):
                self.assertEqual(script.post(route, body)[::2], (403, READ_ONLY))
        self.assertEqual(len(self.alice.json("GET", "/api/list")["rules"]), 2)
        listed = key_command(self.ql.data_dir, "list")
        self.assertEqual(listed.stdout.splitlines()[0].split(), ["NAME", "ROLE", "ACCESS", "LAST",
                                                                 "USE"])
        self.assertIn("monitor", listed.stdout)
        self.assertNotIn(secret, listed.stdout)

    def test_a_revoked_key_is_refused(self):
        console_made = self.make({"name": "one"})
        self.assertEqual(self.bearer(console_made["secret"]).get("/api/session")[0], 200)
        self.assertEqual(self.alice.json("POST", "/api/keys/revoke", {"name": "one"}),
                         {"ok": True})
        self.assertEqual(self.bearer(console_made["secret"]).get("/api/session")[::2], REVOKED)
        self.assertEqual(self.alice.post("/api/keys/revoke", {"name": "one"})[::2],
                         (404, err("Unknown API key")))
        # Revoked with the command, while the service runs.
        done = key_command(self.ql.data_dir, "add", "two")
        secret = done.stdout.splitlines()[-1]
        wait_until(lambda: self.bearer(secret).get("/api/session")[0] == 200, "the key taken")
        self.assertEqual(key_command(self.ql.data_dir, "revoke", "two").returncode, 0)
        wait_until(lambda: self.bearer(secret).get("/api/session")[::2] == REVOKED,
                   "the key refused")
        # Nor does a guess, or a cookie-less request without one, get in.
        self.assertEqual(self.bearer("ql_" + "0" * 64).get("/api/list")[::2], REVOKED)
        self.assertEqual(ConsoleClient(self.ql).get("/api/list")[0], 401)
        # Another scheme (a proxy's own Basic sign-in) leaves it to the cookie.
        basic = {"Authorization": "Basic YWxpY2U6cHc="}
        self.assertEqual(self.alice.get("/api/session", headers=basic)[0], 200)


class KeysFile(unittest.TestCase):
    def test_a_keys_file_that_cannot_be_used_stops_the_start(self):
        ql = Quaylock(env={"GEO_DISABLE": "1"}, wait=False)
        path = os.path.join(ql.data_dir, "api_keys.json")
        with open(path, "w") as f:
            f.write('{"keys":[{"name":"x","role":"admin"}]}')
        with ql:
            self.assertEqual(ql.proc.wait(timeout=60), 1)
            self.assertEqual(ql.log_lines(), [
                "not starting: parse %s: key #1: sha256: not 64 lower-case hex digits" % path])


if __name__ == "__main__":
    unittest.main()
