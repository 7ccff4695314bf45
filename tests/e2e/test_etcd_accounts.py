"""Accounts and API keys on two instances sharing one etcd: a session of an
account and a key made on one are known on the other, a TOTP code taken on
one is refused on the other, a key revoked on one is refused on both."""
import base64
import contextlib
import os
import subprocess
import tempfile
import time
import unittest

from etcd_cluster import EtcdCluster, b64, installed
from harness import BIN, ConsoleClient, Quaylock, compact, err, signed_in, wait_until
from test_accounts import PASSWORD, totp, user

PREFIX = "/ql-accounts/"


def with_cookie(ql, cookie):
    c = ConsoleClient(ql)
    c.cookie = cookie
    return c


@unittest.skipUnless(installed(), "etcd is not installed (Debian package etcd-server)")
class SharedAccounts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        try:
            cls.tmp = cls.stack.enter_context(tempfile.TemporaryDirectory(prefix="ql-users-"))
            users = os.path.join(cls.tmp, "users.json")
            for args in (("add", "alice"), ("add", "bob", "--role", "owner:web")):
                assert user(*args, "--file", users, password=PASSWORD).returncode == 0
            cls.secret = user("totp", "alice", "--file", users).stdout.splitlines()[1]
            cls.cluster = cls.stack.enter_context(EtcdCluster(members=1))
            cls.env = {"USERS_FILE": users, "GEO_DISABLE": "1",
                       "ETCD_ENDPOINTS": cls.cluster.endpoints(), "ETCD_PREFIX": PREFIX}
            cls.a = cls.stack.enter_context(Quaylock(env=cls.env, wait=False))
            cls.b = cls.stack.enter_context(Quaylock(env=cls.env, wait=False))
            cls.a.wait_ready()
            cls.b.wait_ready()
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def stored(self, under):
        """{key: value} of the keys under PREFIX + under."""
        _, reply = self.cluster.call(0, "/v3/kv/range", {
            "key": b64(PREFIX + under),
            "range_end": b64(PREFIX + under[:-1] + chr(ord(under[-1]) + 1))})
        return {base64.b64decode(kv["key"]).decode(): base64.b64decode(kv.get("value", "")).decode()
                for kv in reply.get("kvs", [])}

    def alice_on_a(self):
        """Alice signed in on A with a code of a step no sign-in took yet."""
        step = int(time.time()) // 30
        while True:
            c = ConsoleClient(self.a)
            status, _, _ = c.post("/api/login", {"username": "alice", "password": PASSWORD,
                                                 "totp": totp(self.secret, step)})
            if status == 200:
                return c
            step += 1
            self.assertLessEqual(step, int(time.time()) // 30 + 1, "no code taken")

    def test_an_account_session_is_known_on_both_with_its_role(self):
        bob = signed_in(self.a, {"username": "bob", "password": PASSWORD})
        on_b = with_cookie(self.b, bob.cookie)
        self.assertEqual(on_b.json("GET", "/api/session"),
                         {"account": "bob", "ok": True, "proxies": ["web"], "role": "owner",
                          "scoped": False})
        self.assertEqual(on_b.post("/api/rule/add", {"name": "x"})[::2],
                         (403, err("Administrator session required to add rules")))
        self.assertEqual(bob.post("/api/logout")[0], 200)
        wait_until(lambda: on_b.get("/api/session")[0] == 401, "the session ended on B")

    def test_a_code_taken_on_one_instance_is_refused_on_the_other(self):
        step = int(time.time()) // 30
        code = totp(self.secret, step)
        on_a = ConsoleClient(self.a)
        self.assertEqual(on_a.post("/api/login", {"username": "alice", "password": PASSWORD,
                                                  "totp": code})[0], 200)
        self.assertIn(PREFIX + "totp/alice/%d" % step, self.stored("totp/alice/"))
        again = ConsoleClient(self.b).post("/api/login", {"username": "alice",
                                                          "password": PASSWORD, "totp": code})
        self.assertEqual(again[::2], (401, compact({"error": "Invalid or already used TOTP code",
                                                    "ok": False, "totp": True})))
        self.assertEqual(with_cookie(self.b, on_a.cookie).json("GET", "/api/session")["account"],
                         "alice")

    def test_a_key_made_on_one_works_on_both_until_revoked(self):
        alice = self.alice_on_a()
        made = alice.json("POST", "/api/keys/add", {"name": "deploy", "role": "admin"})
        secret = made["secret"]
        for ql in (self.a, self.b):
            script = ConsoleClient(ql, headers={"Authorization": "Bearer " + secret})
            wait_until(lambda: script.get("/api/list")[0] == 200, "the key taken")
        for value in self.stored("keys/").values():
            self.assertNotIn(secret, value)
            self.assertNotIn(secret[3:], value)
        # Made in the console with etcd; the command says so.
        env = {k: v for k, v in os.environ.items()}
        env.update(self.env)
        done = subprocess.run([os.path.abspath(BIN), "key", "list"], env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertIn("with ETCD_ENDPOINTS the keys are kept in etcd", done.stderr)
        self.assertEqual(alice.json("POST", "/api/keys/revoke", {"name": "deploy"}),
                         {"ok": True})
        for ql in (self.a, self.b):
            script = ConsoleClient(ql, headers={"Authorization": "Bearer " + secret})
            wait_until(lambda: script.get("/api/list")[::2] ==
                       (401, err("Invalid or revoked API key")), "the key refused")
        self.assertNotIn(secret, self.a.log() + self.b.log())


if __name__ == "__main__":
    unittest.main()
