"""Token holders through the real binary: a token session ends with its token,
token holders add bounded networks only and bounded entries in all, token
sign-ins never push an administrator out, and the session cookie is Secure
behind a TLS proxy."""
import json
import unittest

from harness import ConsoleClient, Quaylock, compact, decide, err, free_port, wait_until

AUTH = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw", "GEO_DISABLE": "1"}
UNAUTHORIZED = b'{"error":"Unauthorized","login":true,"ok":false}\n'
OK = b'{"ok":true}\n'
TOO_BROAD = ("network too broad: add a single address or a network no broader than /16 (IPv4) "
             "or /48 (IPv6)")
V4_TOTAL = ("too many addresses: the entries token holders add to a rule may cover at most 65536 "
            "IPv4 addresses in all (one /16); remove some first")
V6_TOTAL = ("too many addresses: the entries token holders add to a rule may cover at most one "
            "/48 of IPv6 in all; remove some first")


def too_many(most):
    return "too many entries: token holders may keep at most %d entries on this rule; " \
           "remove one first" % most


T_WEB, T_DESK, T_NAMES = "w" * 48, "d" * 48, "n" * 48
REFUSED = {"reject": True, "reject_reason": "source IP not whitelisted"}


def self_service(ql, method, token, ip):
    return ql.request(method, "/api/public/whitelist",
                      body=json.dumps({"token": token, "ip": ip}),
                      headers={"Content-Type": "application/json"})


def admin_of(ql):
    c = ConsoleClient(ql)
    assert c.post("/api/login", {"username": "admin", "password": "pw"})[0] == 200
    return c


def token_session(ql, token):
    c = ConsoleClient(ql)
    status, _, body = c.post("/api/login", {"token": token})
    assert status == 200, body
    return c


class TokenSessions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ql = Quaylock(env=AUTH, policy={"proxies": {}}).start()
        cls.admin = admin_of(cls.ql)

    @classmethod
    def tearDownClass(cls):
        cls.ql.__exit__(None, None, None)

    def new_rule(self, name):
        r = self.admin.json("POST", "/api/rule/add", {"name": name, "ipWhitelist": True})
        return r["token"]

    def entries(self, name):
        rules = {r["proxyName"]: r for r in self.admin.json("GET", "/api/list")["rules"]}
        return [e["ip"] for e in rules[name]["ips"] or []]

    def rotate(self, name):
        self.admin.json("POST", "/api/token/rotate", {"name": name})

    def remove_and_add_again(self, name):
        self.assertEqual(self.admin.post("/api/rule/remove", {"name": name})[2], OK)
        self.new_rule(name)

    def switch_allowlist_off(self, name):
        self.assertEqual(self.admin.post("/api/rule/ip-whitelist",
                                         {"name": name, "enabled": False})[2], OK)

    def hand_edit_token(self, name):
        path = self.ql.policy_path()
        with open(path) as f:
            doc = json.load(f)
        doc["proxies"][name]["token"] = "e" * 48
        reloaded = "reloaded " + path
        before = self.ql.log_lines().count(reloaded)
        with open(path, "w") as f:
            json.dump(doc, f)
        wait_until(lambda: self.ql.log_lines().count(reloaded) > before, "the reload")

    def test_a_change_of_the_token_ends_its_sessions(self):
        changes = [("rotated", self.rotate),
                   ("removed and added again", self.remove_and_add_again),
                   ("allowlist switched off", self.switch_allowlist_off),
                   ("token changed by hand", self.hand_edit_token)]
        for i, (what, change) in enumerate(changes):
            with self.subTest(what):
                name = "rule%d" % i
                token = self.new_rule(name)
                c = token_session(self.ql, token)
                listed = c.json("GET", "/api/list")["rules"]
                self.assertEqual([(r["proxyName"], r["token"]) for r in listed], [(name, token)])
                self.assertEqual(c.post("/api/ip/add", {"name": name, "ip": "203.0.113.1"})[2], OK)

                change(name)
                for method, path, body in [
                        ("GET", "/api/list", None),
                        ("POST", "/api/ip/add", {"name": name, "ip": "203.0.113.2"}),
                        ("POST", "/api/ip/remove", {"name": name, "ip": "203.0.113.1"}),
                        ("GET", "/api/session", None)]:
                    self.assertEqual(c.call(method, path, body)[::2], (401, UNAUTHORIZED), path)
                self.assertNotIn("203.0.113.2", self.entries(name))
                # The old token opens no new session either.
                self.assertEqual(c.post("/api/login", {"token": token})[0], 401)

    def test_a_token_session_only_ever_lists_its_own_token(self):
        tokens = {name: self.new_rule(name) for name in ("mine", "theirs")}
        c = token_session(self.ql, tokens["mine"])
        for _ in range(2):
            listed = c.json("GET", "/api/list")["rules"]
            self.assertEqual([(r["proxyName"], r["token"]) for r in listed],
                             [("mine", tokens["mine"])])
        self.rotate("mine")
        status, _, body = c.get("/api/list")
        self.assertEqual((status, body), (401, UNAUTHORIZED))
        new = {r["proxyName"]: r.get("token") for r in self.admin.json("GET", "/api/list")["rules"]}
        for token in (new["mine"], new["theirs"]):
            self.assertNotIn(token.encode(), body)


class BoundedEntries(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The self-service endpoint adds to "web", the console to "desk".
        cls.ql = Quaylock(env=AUTH, policy={"proxies": {
            "web": {"ips": ["192.0.2.1"], "ipWhitelist": True, "token": T_WEB},
            "desk": {"ips": ["192.0.2.1"], "ipWhitelist": True, "token": T_DESK}}}).start()

    @classmethod
    def tearDownClass(cls):
        cls.ql.__exit__(None, None, None)

    CASES = [
        # entry, whether a token holder may add it
        ("0.0.0.0/0", False),
        ("::/0", False),
        ("::ffff:0.0.0.0/96", False),
        ("::ffff:0:0/96", False),
        ("10.0.0.0/15", False),
        ("::ffff:10.0.0.0/111", False),
        ("2001:db8::/31", False),
        ("2001:db8::/32", False),
        ("2001:db8::/47", False),
        ("10.1.0.0/16", True),
        ("::ffff:10.2.0.0/112", True),
        ("2001:db8::/48", True),
        ("203.0.113.9", True),
        ("2001:db8:1::9", True),
    ]
    # Each accepted entry is taken off again, so that the total bound (below)
    # never decides here.

    def test_self_service(self):
        for ip, allowed in self.CASES:
            with self.subTest(ip=ip):
                status, _, body = self_service(self.ql, "POST", T_WEB, ip)
                if allowed:
                    self.assertEqual((status, body),
                                     (200, compact({"ip": ip, "ok": True, "proxyName": "web"})))
                    self.assertEqual(self_service(self.ql, "DELETE", T_WEB, ip)[0], 200)
                else:
                    self.assertEqual((status, body), (400, err(TOO_BROAD)))
        # Nothing broad reached the rule: an address outside every accepted
        # entry is still refused.
        self.assertEqual(decide(self.ql, "web", "198.51.100.200:1234"), REFUSED)

    def test_console(self):
        scoped = token_session(self.ql, T_DESK)
        admin = admin_of(self.ql)
        for ip, allowed in self.CASES:
            with self.subTest(ip=ip):
                body = {"name": "desk", "ip": ip}
                self.assertEqual(scoped.post("/api/ip/add", body)[::2],
                                 (200, OK if allowed else err(TOO_BROAD)))
                if allowed:
                    self.assertEqual(scoped.post("/api/ip/remove", body)[::2], (200, OK))
        self.assertEqual(decide(self.ql, "desk", "198.51.100.200:1234"), REFUSED)
        # An administrator may add any network.
        self.assertEqual(admin.post("/api/ip/add", {"name": "desk", "ip": "0.0.0.0/0"})[::2],
                         (200, OK))
        self.assertEqual(decide(self.ql, "desk", "198.51.100.200:1234"),
                         {"reject": False, "unchange": True})


class TotalBound(unittest.TestCase):
    """What token holders add to a rule is bounded in all: steps of accepted
    networks stop at one /16 of IPv4 and one /48 of IPv6, and entries (DNS
    names too) at the rule's selfServiceMax."""

    @classmethod
    def setUpClass(cls):
        # Names are looked up on a loopback port where nothing answers.
        env = dict(AUTH, DNS_SERVERS="127.0.0.1:%d" % free_port())
        cls.ql = Quaylock(env=env, policy={"proxies": {
            "web": {"ipWhitelist": True, "token": T_WEB},
            "desk": {"ipWhitelist": True, "token": T_DESK},
            "names": {"ipWhitelist": True, "token": T_NAMES, "selfServiceMax": 3}}}).start()
        cls.admin = admin_of(cls.ql)

    @classmethod
    def tearDownClass(cls):
        cls.ql.__exit__(None, None, None)

    def stored(self, name):
        with open(self.ql.policy_path()) as f:
            return json.load(f)["proxies"][name]["ips"]

    def test_steps_stop_at_the_address_bound(self):
        scoped = token_session(self.ql, T_DESK)

        def by_self_service(ip):
            status, _, body = self_service(self.ql, "POST", T_WEB, ip)
            return status, body, compact({"ip": ip, "ok": True, "proxyName": "web"})

        def by_console(ip):
            status, _, body = scoped.post("/api/ip/add", {"name": "desk", "ip": ip})
            return status, body, OK

        # Each way answers a refusal as it answers a network too broad.
        for name, add, refused, mark in [("web", by_self_service, 400, "selfService"),
                                         ("desk", by_console, 200, "byToken")]:
            with self.subTest(name):
                for ip, bound in [("11.1.0.0/16", V4_TOTAL), ("2001:db8:1::/48", V6_TOTAL)]:
                    status, body, accepted = add(ip)
                    self.assertEqual((status, body), (200, accepted))
                    status, body, _ = add(ip.replace(":1:", ":2:").replace(".1.", ".2."))
                    self.assertEqual((status, body), (refused, err(bound)))
                    # Adding a listed entry again is never refused.
                    status, body, accepted = add(ip)
                    self.assertEqual((status, body), (200, accepted))
                self.assertEqual(decide(self.ql, name, "11.2.3.4:1234"), REFUSED)
                self.assertEqual(decide(self.ql, name, "[2001:db8:2::1]:1234"), REFUSED)
                self.assertEqual(decide(self.ql, name, "11.1.2.3:1234")["reject"], False)
                self.assertEqual([(e["ip"], e.get(mark)) for e in self.stored(name)],
                                 [("11.1.0.0/16", True), ("2001:db8:1::/48", True)])
                # Administrators are not bounded, and their entries not counted.
                self.assertEqual(self.admin.post("/api/ip/add",
                                                 {"name": name, "ip": "11.2.0.0/16"})[::2],
                                 (200, OK))
                self.assertEqual(decide(self.ql, name, "11.2.3.4:1234")["reject"], False)

    def test_dns_names_count_as_entries(self):
        scoped = token_session(self.ql, T_NAMES)
        for host in ("one.example.net", "two.example.net", "three.example.net"):
            self.assertEqual(scoped.post("/api/ip/add", {"name": "names", "ip": host})[::2],
                             (200, OK))
        self.assertEqual(scoped.post("/api/ip/add",
                                     {"name": "names", "ip": "four.example.net"})[::2],
                         (200, err(too_many(3))))
        # Self-service makes room only among its own entries, never the
        # session's, so it is refused too.
        status, _, body = self_service(self.ql, "POST", T_NAMES, "203.0.113.9")
        self.assertEqual((status, body), (400, err(too_many(3))))
        self.assertEqual([e["ip"] for e in self.stored("names")],
                         ["one.example.net", "two.example.net", "three.example.net"])
        # Taking one off makes room again.
        self.assertEqual(scoped.post("/api/ip/remove",
                                     {"name": "names", "ip": "two.example.net"})[::2], (200, OK))
        status, _, body = self_service(self.ql, "POST", T_NAMES, "203.0.113.9")
        self.assertEqual(status, 200, body)


class SessionCaps(unittest.TestCase):
    def test_token_sign_ins_never_push_an_administrator_out(self):
        # 503 tokens x 20 sign-ins: past both the per-token limit and the
        # 10,000 token sessions, over one keep-alive connection.
        tokens = ["%048x" % (i + 1) for i in range(503)]
        policy = {"proxies": {"r%d" % i: {"ipWhitelist": True, "token": t}
                              for i, t in enumerate(tokens)}}
        with Quaylock(env=AUTH, policy=policy) as ql:
            admin = admin_of(ql)
            first = token_session(ql, tokens[0])
            conn = ql.connection()
            last_cookie = None
            try:
                for round_ in range(20):
                    for t in tokens:
                        conn.request("POST", "/api/login", body=json.dumps({"token": t}),
                                     headers={"Content-Type": "application/json"})
                        r = conn.getresponse()
                        r.read()
                        self.assertEqual(r.status, 200)
                        last_cookie = r.getheader("Set-Cookie").split(";")[0]
            finally:
                conn.close()
            self.assertEqual(admin.get("/api/session")[::2],
                             (200, b'{"ok":true,"scoped":false}\n'))
            last = ql.request("GET", "/api/session", headers={"Cookie": last_cookie})
            self.assertEqual(last[::2], (200, b'{"ok":true,"proxyName":"r502","scoped":true}\n'))
            # The first token's first session went with its 20 newer ones.
            self.assertEqual(first.get("/api/session")[::2], (401, UNAUTHORIZED))


class SecureCookie(unittest.TestCase):
    def test_secure_only_behind_a_trusted_tls_proxy(self):
        cases = [
            # peer, X-Forwarded-Proto, Secure
            ("127.0.0.1", "https", True),
            ("127.0.0.1", "HTTPS", True),
            ("127.0.0.1", "http", False),
            ("127.0.0.1", None, False),
            ("127.0.0.2", "https", False),  # not a trusted proxy
        ]
        with Quaylock(env=AUTH, settings={"trustedProxies": ["127.0.0.1"]},
                      policy={"proxies": {"web": {"ipWhitelist": True, "token": T_WEB}}}) as ql:
            for peer, proto, secure in cases:
                for login in ({"username": "admin", "password": "pw"}, {"token": T_WEB}):
                    with self.subTest(peer=peer, proto=proto, login=list(login)):
                        headers = {"Content-Type": "application/json"}
                        if proto:
                            headers["X-Forwarded-Proto"] = proto
                        status, h, _ = ql.request("POST", "/api/login", body=json.dumps(login),
                                                  headers=headers, source=peer)
                        self.assertEqual(status, 200)
                        self.assertRegex(h["set-cookie"],
                                         r"^quaylock_sid=[0-9a-f]{64}; Path=/; Max-Age=172800; "
                                         r"HttpOnly; SameSite=Lax" + ("; Secure$" if secure else "$"))


if __name__ == "__main__":
    unittest.main()
