"""Sign-in regulation through the real binary: failed password and token
sign-ins and invalid self-service tokens ban the client's address (and the
user name) with 429 and Retry-After, a ban refuses even the right
credentials until it ends, every failure and ban is logged without secrets,
the refusals of a ban are counted rather than written one by one, and bad
limits stop the start."""
import datetime
import json
import os
import re
import time
import unittest

from harness import Quaylock, err, signed_in, wait_until
from pipelined import post_many

PASSWORD = "right-Pass-7"
TOKEN = "t" * 48
SECRETS = (PASSWORD, TOKEN, "wrong-Pass", "guess-Token")
ENV = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": PASSWORD, "GEO_DISABLE": "1",
       "SIGNIN_MAX_FAILURES": "3", "SIGNIN_BAN": "2s"}
POLICY = {"proxies": {"web": {"ipWhitelist": True, "token": TOKEN}}}
JSON = {"Content-Type": "application/json"}
OK = b'{"ok":true}\n'


class Regulation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ql = Quaylock(env=ENV, policy=POLICY).start()

    @classmethod
    def tearDownClass(cls):
        cls.ql.__exit__(None, None, None)

    def tearDown(self):
        log = self.ql.log()
        for secret in SECRETS:
            self.assertNotIn(secret, log)

    def call(self, method, path, body, source):
        return self.ql.request(method, path, body=json.dumps(body).encode(), headers=JSON,
                               source=source)

    def assert_banned(self, reply):
        status, headers, body = reply
        self.assertEqual(status, 429, body)
        self.assertEqual(headers["content-type"], "application/json")
        wait = headers["retry-after"]
        self.assertIn(wait, ("1", "2"))
        self.assertEqual(body, err("too many failed sign-ins; try again in %s s" % wait))

    def check_ban(self, source, failures, banned, allowed):
        """`failures` answer as given; then each of `banned` gets 429 until
        the ban ends, and the first of them answers `allowed` after it."""
        for (method, path, body), (status, reply) in failures:
            with self.subTest(failure=body):
                got = self.call(method, path, body, source)
                self.assertEqual((got[0], got[2]), (status, reply))
        for method, path, body in banned:
            with self.subTest(banned=body):
                self.assert_banned(self.call(method, path, body, source))

        def after_ban():
            reply = self.call(*banned[0], source)
            return None if reply[0] == 429 else reply
        status, _, body = wait_until(after_ban, "the end of the ban")
        self.assertEqual((status, body), allowed)

    def test_password_sign_in(self):
        wrong = ("POST", "/api/login", {"username": "admin", "password": "wrong-Pass"})
        right = ("POST", "/api/login", {"username": " admin ", "password": PASSWORD})
        token = ("POST", "/api/login", {"token": TOKEN})
        self.check_ban("127.0.0.2", [(wrong, (401, err("Invalid username or password")))] * 3,
                       [right, token], (200, b'{"ok":true,"scoped":false}\n'))
        lines = self.ql.log_lines()
        for line in ['password sign-in failed from 127.0.0.2 as "admin"',
                     "sign-in ban: address 127.0.0.2 for 2 s after 3 failures within 300 s",
                     'sign-in ban: user name "admin" for 2 s after 3 failures within 300 s',
                     'password sign-in refused from 127.0.0.2 as "admin": ',
                     "token sign-in refused from 127.0.0.2: address banned for another "]:
            self.assertTrue(any(l.startswith(line) for l in lines), (line, lines))

    def test_user_name_from_many_addresses(self):
        wrong = {"username": "root", "password": "wrong-Pass"}
        for source in ("127.0.0.5", "127.0.0.6", "127.0.0.7"):
            self.assertEqual(self.call("POST", "/api/login", wrong, source)[0], 401)
        self.assert_banned(self.call("POST", "/api/login", wrong, "127.0.0.8"))
        # The address itself is not banned: another name signs in.
        status, _, body = self.call("POST", "/api/login",
                                    {"username": "admin", "password": PASSWORD}, "127.0.0.8")
        self.assertEqual((status, body), (200, b'{"ok":true,"scoped":false}\n'))

    def test_token_sign_in(self):
        wrong = ("POST", "/api/login", {"token": "guess-Token"})
        right = ("POST", "/api/login", {"token": TOKEN})
        self.check_ban("127.0.0.3", [(wrong, (401, err("Invalid or unknown token")))] * 3,
                       [right], (200, b'{"ok":true,"proxyName":"web","scoped":true}\n'))

    def test_self_service(self):
        path = "/api/public/whitelist"
        bad = {"token": "guess-Token", "ip": "203.0.113.9"}
        invalid = (400, err("invalid token"))
        self.check_ban("127.0.0.4",
                       [(("POST", path, bad), invalid), (("DELETE", path, bad), invalid),
                        (("POST", path, bad), invalid)],
                       [("POST", path, {"token": TOKEN, "ip": "203.0.113.9"}),
                        ("DELETE", path, {"token": TOKEN, "ip": "203.0.113.9"})],
                       (200, b'{"ip":"203.0.113.9","ok":true,"proxyName":"web"}\n'))
        self.assertTrue(any(l.startswith("self-service token check refused from 127.0.0.4: ")
                            for l in self.ql.log_lines()))



class Bans(unittest.TestCase):
    """The bans listed and lifted through the console, and an address of the
    admin list (127.0.0.1, where the administrator's console is) never kept
    out by a ban of the user name."""

    def test_listed_lifted_and_the_admin_address_exempt(self):
        settings = {"adminIPs": ["127.0.0.1"]}
        with Quaylock(env={**ENV, "SIGNIN_BAN": "5m"}, policy=POLICY, settings=settings) as ql:
            right = {"username": "admin", "password": PASSWORD}
            admin = signed_in(ql, right)

            def login(body, source):
                return ql.request("POST", "/api/login", json.dumps(body).encode(), JSON,
                                  source=source)[::2]

            def bans():
                return [(b["kind"], b["key"]) for b in admin.json("GET", "/api/bans")["bans"]]

            self.assertEqual(admin.json("GET", "/api/bans"), {"bans": []})
            for _ in range(3):
                self.assertEqual(login({"username": "admin", "password": "wrong-Pass"},
                                       "127.0.0.20")[0], 401)
            self.assertEqual(login(right, "127.0.0.21")[0], 429)
            listed = admin.json("GET", "/api/bans")["bans"]
            self.assertEqual([(b["kind"], b["key"]) for b in listed],
                             [("address", "127.0.0.20"), ("user", "admin")])
            for ban in listed:
                until = datetime.datetime.strptime(ban["until"], "%Y-%m-%dT%H:%M:%SZ")
                left = until.replace(tzinfo=datetime.timezone.utc) - \
                    datetime.datetime.now(datetime.timezone.utc)
                self.assertTrue(0 < left.total_seconds() <= 301, ban)
            # From the admin list the banned name still signs in.
            self.assertEqual(login(right, "127.0.0.1"), (200, b'{"ok":true,"scoped":false}\n'))

            lift = [({"kind": "user", "key": "admin"}, OK),
                    ({"kind": "user", "key": "admin"}, err("No such ban")),
                    ({"kind": "host", "key": "x"}, err('kind must be "address" or "user"')),
                    ({"kind": "address", "key": ""}, err("key required")),
                    (b"[1", err("Invalid JSON"))]
            for body, reply in lift:
                with self.subTest(body=body):
                    self.assertEqual(admin.post("/api/bans/lift", body)[::2], (200, reply))
            # Lifted: the right password signs in at once, elsewhere.
            self.assertEqual(login(right, "127.0.0.21")[0], 200)
            self.assertEqual(bans(), [("address", "127.0.0.20")])
            self.assertEqual(admin.post("/api/bans/lift",
                                        {"kind": "address", "key": "127.0.0.20"})[::2], (200, OK))
            self.assertEqual(bans(), [])
            self.assertEqual(login(right, "127.0.0.20")[0], 200)

            # Wrong passwords from the admin list ban that address, never the name.
            for _ in range(3):
                self.assertEqual(login({"username": "nimda", "password": "x"}, "127.0.0.1")[0],
                                 401)
            self.assertEqual(login(right, "127.0.0.1")[0], 429)
            self.assertEqual(login({"username": "nimda", "password": "x"}, "127.0.0.22")[0], 401)
            self.assertEqual(bans(), [("address", "127.0.0.1")])

            lines = [l for l in ql.log_lines() if "signin.unban" in l]
            self.assertEqual(len(lines), 2, lines)
            self.assertTrue(lines[0].startswith(
                'change: signin.unban by admin from 127.0.0.1: {"kind": "user", "key": "admin", '
                '"until": "'), lines[0])
            audited = [e for e in entries(ql) if e["action"] == "signin.unban"]
            self.assertEqual([(e["actor"], e["source"], e["before"]["kind"], e["before"]["key"],
                               e["after"]) for e in audited],
                             [("admin", "127.0.0.1", "user", "admin", None),
                              ("admin", "127.0.0.1", "address", "127.0.0.20", None)])

    def test_refusals(self):
        with Quaylock(env=ENV, policy=POLICY) as ql:
            admin = signed_in(ql, {"username": "admin", "password": PASSWORD})
            scoped = signed_in(ql, {"token": TOKEN})
            need = err("Administrator session required to manage sign-in bans")
            body = {"kind": "user", "key": "admin"}
            self.assertEqual(scoped.get("/api/bans")[::2], (403, need))
            self.assertEqual(scoped.post("/api/bans/lift", body)[::2], (403, need))
            self.assertEqual(admin.get("/api/bans/lift")[::2], (405, b"method not allowed\n"))
            self.assertEqual(admin.post("/api/bans", body)[0], 405)
            for headers in ({"Origin": "https://evil.example"}, {"Sec-Fetch-Site": "cross-site"}):
                self.assertEqual(admin.post("/api/bans/lift", body, headers=headers)[::2],
                                 (403, err("cross-origin request refused")))
            self.assertEqual(admin.post("/api/bans/lift", b"{" + b" " * 9000 + b"}")[0], 413)


def refusals_told(lines, kind, source):
    """The log lines telling of `kind` refused from `source` (the first of a
    ban, or a sum naming the last address), and the attempts they stand for."""
    first = re.compile(re.escape(kind) + " refused from " + re.escape(source) + "[ :]")
    more = re.compile(re.escape(kind) + r" refused (\d+) more times?, the last from " +
                      re.escape(source) + "[ :]")
    told, attempts = [], 0
    for line in lines:
        m = more.match(line)
        if m or first.match(line):
            told.append(line)
            attempts += int(m.group(1)) if m else 1
    return told, attempts


class Flood(unittest.TestCase):
    """20,000 attempts of a banned client, pipelined on keep-alive
    connections: the log and the audit trail get a few lines per ban whose
    counts add up to every refusal, and the Activity card still shows the
    changes made before."""

    def test_refusals_while_banned_are_counted_not_written_one_by_one(self):
        with Quaylock(env={**ENV, "SIGNIN_BAN": "1s"}, policy=POLICY) as ql:
            admin = signed_in(ql, {"username": "admin", "password": PASSWORD})
            for i in range(3):
                admin.json("POST", "/api/ip/add", {"name": "web", "ip": "203.0.113.%d" % i})
            cases = [
                ("/api/login", {"username": "flood", "password": "wrong-Pass"}, "127.0.0.30",
                 401, "password sign-in"),
                ("/api/public/whitelist", {"token": "guess-Token", "ip": "203.0.113.9"},
                 "127.0.0.31", 400, "self-service token check"),
            ]
            for path, body, source, failed_status, kind in cases:
                with self.subTest(path=path):
                    # Banned first, so that the flood starts refused.
                    for _ in range(3):
                        status, _, _ = ql.request("POST", path, json.dumps(body).encode(), JSON,
                                                  source=source)
                        self.assertEqual(status, failed_status)
                    started = time.monotonic()
                    statuses = post_many(ql.port, path, body, source, 20000)
                    # A sum is also told each minute the flood goes on.
                    minutes = int((time.monotonic() - started) // 60)
                    self.assertEqual(set(statuses) - {failed_status, 429}, set(), statuses)
                    refused = statuses.get(429, 0)
                    failed = 3 + statuses.get(failed_status, 0)
                    # Once each ban has ended, every refusal is told.
                    wait_until(lambda: refusals_told(ql.log_lines(), kind, source)[1] == refused,
                               "the sums of the refusals", timeout=60)
                    lines = [l for l in ql.log_lines() if source in l]
                    bans = sum(l.startswith("sign-in ban: address " + source + " ") for l in lines)
                    told, _ = refusals_told(lines, kind, source)
                    failures = [l for l in lines if l.startswith(kind + " failed from " + source)]
                    self.assertGreaterEqual(bans, 1)
                    # Should a ban end during the flood, three fail before the
                    # next, and the other connections may each have one under way.
                    self.assertLessEqual(failed, 6 * bans)
                    self.assertEqual(len(failures), failed)
                    self.assertLessEqual(len(told), (2 + minutes) * bans, told[:5])
                    # Nothing else of this client reaches the log.
                    self.assertEqual(len(lines), bans + len(told) + len(failures), lines[:10])

                    audit = entries(ql)
                    mine = [e for e in audit if e["source"] == source]
                    if kind == "self-service token check":
                        self.assertEqual(mine, [])  # its refusals are only logged
                        continue
                    summed = [e for e in mine if e["action"] == "signin.refused"]
                    self.assertEqual(len(summed), len(told))
                    self.assertEqual(sum(e.get("count", 1) for e in summed), refused)
                    self.assertEqual(len([e for e in mine if e["action"] == "signin.failed"]),
                                     failed)
                    self.assertEqual(summed[0], {"time": summed[0]["time"], "actor": "anonymous",
                                                 "source": source, "action": "signin.refused",
                                                 "result": "password"})
            self.assertLess(len(ql.log()), 64 * 1024)
            for secret in SECRETS:
                self.assertNotIn(secret, ql.log())
            shown = admin.json("GET", "/api/audit")["entries"]
            self.assertEqual([e["after"]["ips"] for e in shown if e["action"] == "ip.add"],
                             [["203.0.113.2"], ["203.0.113.1"], ["203.0.113.0"]])


def entries(ql):
    with open(os.path.join(ql.data_dir, "audit.log")) as f:
        return [json.loads(line) for line in f if line.strip()]


class BadLimits(unittest.TestCase):
    def test_a_bad_value_stops_the_start(self):
        cases = [
            ("SIGNIN_MAX_FAILURES", "0",
             'SIGNIN_MAX_FAILURES: "0" is not a whole number from 1 to 100'),
            ("SIGNIN_WINDOW", "five minutes",
             'SIGNIN_WINDOW: "five minutes" is not a duration from 1s to 24h '
             '(like 90s, 5m or 1h30m)'),
            ("SIGNIN_BAN", "0", 'SIGNIN_BAN: "0" is not a duration from 1s to 24h '
             '(like 90s, 5m or 1h30m)'),
        ]
        for name, value, message in cases:
            with self.subTest(name=name, value=value):
                with Quaylock(env={name: value}, wait=False) as ql:
                    self.assertEqual(ql.proc.wait(timeout=30), 1)
                    self.assertEqual(ql.log_lines(), ["not starting: " + message])


if __name__ == "__main__":
    unittest.main()
