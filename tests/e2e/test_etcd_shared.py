"""What instances on one etcd share besides the policy: console sessions,
failed sign-ins and the audit trail. A real three-member cluster on loopback
and two instances of the binary; every wait is on a condition."""
import base64
import contextlib
import hashlib
import json
import os
import time
import unittest

from etcd_cluster import EtcdCluster, b64, installed
from harness import ConsoleClient, Quaylock, signed_in, wait_until
from pipelined import post_many

PREFIX = "/ql-shared/"
AUTH = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw", "GEO_DISABLE": "1",
        "SIGNIN_MAX_FAILURES": "3"}
UNAUTHORIZED = b'{"error":"Unauthorized","login":true,"ok":false}\n'


def admin_of(ql):
    return signed_in(ql, {"username": "admin", "password": "pw"})


def with_cookie(ql, cookie):
    """A client of `ql` presenting a session cookie made elsewhere."""
    c = ConsoleClient(ql)
    c.cookie = cookie
    return c


def login_from(ql, body, source="127.0.0.9"):
    status, headers, _ = ql.request("POST", "/api/login", body=json.dumps(body).encode(),
                                    headers={"Content-Type": "application/json"}, source=source)
    return status, headers


def read_file(path):
    with open(path) as f:
        return f.read()


def session_status(ql, cookie):
    return with_cookie(ql, cookie).get("/api/session")[0]


@unittest.skipUnless(installed(), "etcd is not installed (Debian package etcd-server)")
class Shared(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        try:
            cls.cluster = cls.stack.enter_context(EtcdCluster(members=3))
            env = {**AUTH, "ETCD_ENDPOINTS": cls.cluster.endpoints(), "ETCD_PREFIX": PREFIX}
            cls.a = cls.stack.enter_context(Quaylock(env=env, wait=False))
            cls.b = cls.stack.enter_context(Quaylock(env=env, wait=False))
            cls.a.wait_ready()
            cls.b.wait_ready()
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def keys(self, under):
        _, reply = self.cluster.call(0, "/v3/kv/range", {
            "key": b64(PREFIX + under), "range_end": b64(PREFIX + under[:-1] + chr(ord(under[-1]) + 1))})
        return {base64.b64decode(kv["key"]).decode(): kv for kv in reply.get("kvs", [])}

    def test_a_session_works_on_every_instance_and_ends_everywhere(self):
        cases = [("administrator", lambda: admin_of(self.a)),
                 ("token", lambda: signed_in(self.a, {"token": self.new_token("s1", on_b=True)}))]
        for what, make in cases:
            with self.subTest(what):
                c = make()
                # Made on A, known on B (at once, or after one read of etcd).
                self.assertEqual(session_status(self.b, c.cookie), 200)
                # Signed out on B: refused on both once the change reaches them.
                self.assertEqual(with_cookie(self.b, c.cookie).post("/api/logout")[0], 200)
                for ql in (self.b, self.a):
                    wait_until(lambda: session_status(ql, c.cookie) == 401, "the sign-out")

    def test_the_stored_session_key_is_the_sha256_of_the_identifier(self):
        c = admin_of(self.a)
        digest = hashlib.sha256(c.cookie.encode()).hexdigest()
        stored = wait_until(lambda: self.keys("sessions/").get(PREFIX + "sessions/" + digest),
                            "the session's key")
        self.assertNotEqual(stored.get("lease", "0"), "0")
        value = base64.b64decode(stored["value"]).decode()
        self.assertEqual(json.loads(value)["role"], "admin")
        for key, kv in self.keys("sessions/").items():
            self.assertNotIn(c.cookie, key)
            self.assertNotIn(c.cookie, base64.b64decode(kv["value"]).decode())

    def new_token(self, name, on_b=False):
        """The token of a new rule made on A; with on_b, once B has the rule
        too (a token session is checked against each instance's policy)."""
        token = admin_of(self.a).json("POST", "/api/rule/add",
                                      {"name": name, "ipWhitelist": True})["token"]
        if on_b:
            b = admin_of(self.b)
            wait_until(lambda: any(r["proxyName"] == name
                                   for r in b.json("GET", "/api/list")["rules"]), "the rule on B")
        return token

    def test_a_token_session_ended_by_rotation_on_a_is_ended_on_b(self):
        token = self.new_token("rot")
        c = signed_in(self.a, {"token": token})
        wait_until(lambda: session_status(self.b, c.cookie) == 200, "the session on B")
        admin_of(self.a).json("POST", "/api/token/rotate", {"name": "rot"})
        wait_until(lambda: session_status(self.b, c.cookie) == 401, "the rotation on B")
        self.assertEqual(with_cookie(self.b, c.cookie).get("/api/list")[2], UNAUTHORIZED)
        self.assertEqual(session_status(self.a, c.cookie), 401)

    def test_failed_sign_ins_on_a_count_on_b(self):
        # From an address of its own, so that the ban holds up no other test.
        wrong = {"username": "mallory", "password": "guess"}
        for _ in range(3):
            self.assertEqual(login_from(self.a, wrong)[0], 401)
        # B bans once the third failure made on A reaches it: the first
        # attempt it sees itself is refused, the right password too.
        self.b.wait_log(lambda line: 'sign-in ban: user name "mallory"' in line)
        status, headers = login_from(self.b, {"username": "mallory", "password": "pw"})
        self.assertEqual(status, 429)
        self.assertIn("retry-after", headers)
        self.assertGreaterEqual(len(self.keys("signin/")), 6)  # per address and per name

    def test_a_ban_lifted_on_a_is_lifted_on_b(self):
        source = "127.0.0.13"
        wrong = {"username": "eve", "password": "guess"}
        for _ in range(3):
            self.assertEqual(login_from(self.a, wrong, source)[0], 401)
        a, b = admin_of(self.a), admin_of(self.b)

        def banned_on_b():
            return {(x["kind"], x["key"]) for x in b.json("GET", "/api/bans")["bans"]} & \
                {("address", source), ("user", "eve")}
        wait_until(lambda: len(banned_on_b()) == 2, "both bans on B")
        for kind, key in (("user", "eve"), ("address", source)):
            self.assertEqual(a.json("POST", "/api/bans/lift", {"kind": kind, "key": key}),
                             {"ok": True})
        wait_until(lambda: not banned_on_b(), "the lifts on B")
        # On B the name and the address sign in again.
        self.assertEqual(login_from(self.b, wrong, "127.0.0.14")[0], 401)
        self.assertEqual(login_from(self.b, {"username": "admin", "password": "pw"}, source)[0],
                         200)
        self.assertEqual(b.json("POST", "/api/bans/lift", {"kind": "user", "key": "eve"}),
                         {"ok": False, "error": "No such ban"})

    def test_a_flood_while_banned_writes_a_few_revisions(self):
        source = "127.0.0.12"
        wrong = {"username": "flood", "password": "guess"}
        before = self.cluster.revision()
        for _ in range(3):
            self.assertEqual(login_from(self.a, wrong, source)[0], 401)
        statuses = post_many(self.a.port, "/api/login", wrong, source, 20000)
        self.assertEqual(statuses, {429: 20000})

        def refused_lines():
            values = [json.loads(base64.b64decode(kv["value"]))
                      for kv in self.keys("audit/").values()]
            return [v for v in values if v["source"] == source and v["action"] == "signin.refused"]
        # The first refusal is in the shared trail; the others are counted
        # until the ban (five minutes) ends.
        self.assertEqual(len(wait_until(refused_lines, "the first refusal in etcd")), 1)
        counters = [kv for kv in self.keys("signin/").values()
                    if base64.b64decode(kv["value"]).decode() == "addr " + source]
        self.assertEqual(len(counters), 3)
        # Three failures, each counted per address and per name and audited,
        # and the one refusal; a few more for what other instances do.
        self.assertLess(self.cluster.revision() - before, 30)

    def test_activity_on_b_shows_a_change_made_on_a(self):
        admin_of(self.a).json("POST", "/api/rule/add", {"name": "seen-on-b", "ipWhitelist": False})
        b = admin_of(self.b)

        def shown():
            entries = b.json("GET", "/api/audit?limit=20")["entries"]
            return [e for e in entries if e.get("proxy") == "seen-on-b"]
        entry = wait_until(shown, "the change in B's activity")[0]
        self.assertEqual((entry["action"], entry["actor"]), ("rule.add", "admin"))
        # Once: B's own record of taking the change in stays in B's file.
        self.assertEqual(len(shown()), 1)
        self.assertNotIn("etcd", [e["actor"] for e in b.json("GET", "/api/audit")["entries"]])
        wait_until(lambda: '"actor":"etcd"' in read_file(os.path.join(self.b.data_dir, "audit.log")),
                   "B's own reload line")
        stored = [json.loads(base64.b64decode(kv["value"])) for kv in self.keys("audit/").values()]
        self.assertIn(entry, stored)

    def test_when_etcd_is_down_each_instance_falls_back_on_its_own(self):
        a = admin_of(self.a)
        b = admin_of(self.b)

        def sign_in():
            started = time.monotonic()
            status, _, body = self.b.request(
                "POST", "/api/login", body=b'{"username":"admin","password":"pw"}',
                headers={"Content-Type": "application/json"})
            return status, json.loads(body), time.monotonic() - started

        unavailable = (503, {"error": "sign-in unavailable: the policy store cannot be reached; "
                                      "try again shortly", "ok": False})
        self.cluster.stop_all()
        try:
            # A right sign-in fails, briefly and soon: a session made now
            # would work on this instance only. First while the store may
            # not know yet (the session's write is given a second)...
            status, reply, took = sign_in()
            self.assertEqual((status, reply), unavailable)
            self.assertLess(took, 3)
            # Failed sign-ins are still counted, here only, and that is said once.
            wrong = {"username": "trudy", "password": "guess"}
            for _ in range(3):
                self.assertEqual(login_from(self.a, wrong, "127.0.0.10")[0], 401)
            self.assertEqual(login_from(self.a, wrong, "127.0.0.10")[0], 429)
            fallback = "etcd: shared sign-in counters not written (failed sign-ins are counted on " \
                       "this instance only): "
            self.a.wait_log(lambda line: fallback in line)
            # Audit lines still reach the local log; the Activity card says
            # why it cannot show the shared trail.
            status, _, body = a.get("/api/audit")
            self.assertEqual(status, 503)
            reply = json.loads(body)
            self.assertFalse(reply["ok"])
            self.assertTrue(reply["error"].startswith("audit trail unavailable: etcd"), reply)
            with open(os.path.join(self.a.data_dir, "audit.log")) as f:
                lines = [json.loads(line) for line in f if line.strip()]
            self.assertIn("signin.failed", [e["action"] for e in lines])
            self.assertEqual(sum(fallback in line for line in self.a.log_lines()), 1)

            # ...then once its banner says so: at once.
            wait_until(lambda: [p["kind"] for p in b.json("GET", "/api/status")["problems"]]
                       == ["store"], "the store's banner")
            status, reply, took = sign_in()
            self.assertEqual((status, reply), unavailable)
            self.assertLess(took, 3)
        finally:
            self.cluster.start_all()
        # Once etcd is back, a sign-in works (and is shared) again.
        wait_until(lambda: login_from(self.b, {"username": "admin", "password": "pw"},
                                      "127.0.0.11")[0] == 200,
                   "a sign-in once etcd is back", timeout=60)


if __name__ == "__main__":
    unittest.main()
