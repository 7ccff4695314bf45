"""Forwarded headers through the real binary: every X-Forwarded-For line is
read as one list, a single-address header on several lines names no client
(for the forward-auth check and the console alike), X-Forwarded-Proto on
several lines is not believed, and a trusted proxy's own address passes
/handler but not the forward-auth check."""
import json
import unittest

from harness import Quaylock, decide

T_WEB = "w" * 48
AUTH = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw", "GEO_DISABLE": "1"}
POLICY = {"proxies": {
    "web": {"ips": ["203.0.113.0/24"], "ipWhitelist": True, "caddyAuth": True, "token": T_WEB},
}}
SETTINGS = {"trustedProxies": ["127.0.0.1"]}
MISSING = "missing client IP in X-Real-IP or X-Forwarded-For"
NOT_LISTED = "source IP not whitelisted"


def send(ql, method, path, fields, source="127.0.0.1", body=None):
    """One request whose header fields go out as given, repeated names
    included; returns (status, headers dict, body bytes)."""
    conn = ql.connection(source=source)
    try:
        conn.putrequest(method, path)
        for name, value in fields:
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Type", "application/json")
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def xff(*lines):
    return [("X-Forwarded-For", line) for line in lines]


def real_ip(*lines):
    return [("X-Real-IP", line) for line in lines]


# Header fields from the trusted proxy, and the client they name (None: none).
CLIENTS = [
    (xff("203.0.113.7"), "203.0.113.7"),
    # The client's own line first, the proxy's appended line last: the last counts.
    (xff("203.0.113.7", "9.9.9.9"), "9.9.9.9"),
    (xff("9.9.9.9", "203.0.113.7"), "203.0.113.7"),
    # A trusted proxy's appended line is passed over, into the line before.
    (xff("198.51.100.1, 203.0.113.7", "127.0.0.1"), "203.0.113.7"),
    (xff("127.0.0.1", "9.9.9.9, 127.0.0.1"), "9.9.9.9"),
    # One address per header: on several lines it names no client, and
    # neither a later header nor the proxy's own address stands in for it.
    (real_ip("203.0.113.7", "203.0.113.8"), None),
    (real_ip("203.0.113.7", "203.0.113.7") + xff("203.0.113.9"), None),
    ([("CF-Connecting-IP", "9.9.9.9"), ("cf-connecting-ip", "203.0.113.7")], None),
]


class ForwardedHeaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ql = Quaylock(env=AUTH, policy=POLICY, settings=SETTINGS).start()
        status, h, _ = send(cls.ql, "POST", "/api/login", [], source="127.0.0.2",
                            body=json.dumps({"username": "admin", "password": "pw"}).encode())
        assert status == 200, status
        cls.cookie = ("Cookie", h["set-cookie"].split(";")[0])

    @classmethod
    def tearDownClass(cls):
        cls.ql.__exit__(None, None, None)

    def test_auth_check(self):
        for fields, client in CLIENTS + [(real_ip("127.0.0.1"), "127.0.0.1")]:
            with self.subTest(fields=fields):
                status, _, body = send(self.ql, "GET", "/api/auth/check?proxy=web&format=json",
                                       fields)
                if client is None:
                    want = (400, MISSING)
                elif client.startswith("203.0.113."):
                    want = (200, None)
                else:  # a trusted proxy's own address too: it is not listed
                    want = (403, NOT_LISTED)
                self.assertEqual((status, json.loads(body)["error"] if body else None), want)

    def test_handler_still_leaves_the_trusted_proxy_to_its_own_check(self):
        self.assertEqual(decide(self.ql, "web", "127.0.0.1:40000"),
                         {"reject": False, "unchange": True})
        self.assertEqual(decide(self.ql, "web", "127.0.0.2:40000"),
                         {"reject": True, "reject_reason": NOT_LISTED})

    def test_console_reads_the_client_as_the_check_does(self):
        for fields, client in CLIENTS + [([], "127.0.0.1")]:
            with self.subTest(fields=fields):
                status, _, body = send(self.ql, "GET", "/api/client-ip", fields + [self.cookie])
                self.assertEqual((status, json.loads(body)), (200, {"ipv4": client or "",
                                                                    "ok": True}))

    def test_self_service_adds_no_address_the_headers_do_not_agree_on(self):
        add = json.dumps({"token": T_WEB}).encode()
        status, _, body = send(self.ql, "POST", "/api/public/whitelist",
                               xff("203.0.113.66", "198.51.100.66"), body=add)
        self.assertEqual((status, json.loads(body)["ip"]), (200, "198.51.100.66"))
        status, _, body = send(self.ql, "POST", "/api/public/whitelist",
                               real_ip("203.0.113.67", "198.51.100.67"), body=add)
        self.assertFalse(json.loads(body)["ok"], (status, body))
        with open(self.ql.policy_path()) as f:
            ips = [e["ip"] for e in json.load(f)["proxies"]["web"]["ips"]]
        self.assertEqual(ips, ["203.0.113.0/24", "198.51.100.66"])

    def test_forwarded_proto_on_several_lines_is_not_believed(self):
        login = json.dumps({"token": T_WEB}).encode()
        for lines, secure in ((["https"], True), (["https", "https"], False),
                              (["http", "https"], False), (["https", "http"], False)):
            with self.subTest(lines=lines):
                fields = [("X-Forwarded-Proto", v) for v in lines] + real_ip("203.0.113.5")
                status, h, _ = send(self.ql, "POST", "/api/login", fields, body=login)
                self.assertEqual(status, 200)
                self.assertEqual(h["set-cookie"].endswith("; Secure"), secure, h["set-cookie"])


class Regulation(unittest.TestCase):
    def test_forged_lines_share_one_count(self):
        # Changing a forged first line does not make a new client: requests
        # whose headers name none are counted together.
        env = dict(AUTH, SIGNIN_MAX_FAILURES="2", SIGNIN_BAN="1h")
        # Token sign-ins: counted by address only, not by user name.
        wrong = json.dumps({"token": "x" * 48}).encode()
        with Quaylock(env=env, policy=POLICY, settings=SETTINGS) as ql:
            for n in (1, 2):
                fields = real_ip("198.51.100.%d" % n, "203.0.113.1")
                self.assertEqual(send(ql, "POST", "/api/login", fields, body=wrong)[0], 401)
            status, _, body = send(ql, "POST", "/api/login", real_ip("198.51.100.3", "203.0.113.1"),
                                   body=wrong)
            self.assertEqual(status, 429, body)
            # A client the proxy names alone is its own.
            self.assertEqual(send(ql, "POST", "/api/login", real_ip("198.51.100.3"),
                                  body=wrong)[0], 401)
            self.assertEqual(send(ql, "POST", "/api/login", [], body=wrong)[0], 401)


if __name__ == "__main__":
    unittest.main()
