"""The forward-auth check as each reverse proxy asks it, through the real
binary. Traefik is not packaged for Debian: its ForwardAuth requests are
written here as its documentation describes them (a GET to the configured
address with X-Forwarded-Method, -Proto, -Host, -Uri and -For; with
trustForwardHeader the For chain of the hops before it, its own peer
appended)."""
import json
import unittest

from harness import Quaylock

POLICY = {"proxies": {
    "web": {"ips": ["203.0.113.7"], "ipWhitelist": True, "caddyAuth": True},
    "apps": {"ips": ["198.51.100.9"], "ipWhitelist": True, "caddyAuth": True,
             "hosts": ["*.apps.example.net", "apps.example.net"]},
    "shop": {"ips": ["192.0.2.50"], "ipWhitelist": True, "caddyAuth": True,
             "hosts": ["shop.apps.example.net"]},
}}
# 127.0.0.1 is the proxy asking; 10.0.0.2 a load balancer in front of it.
SETTINGS = {"strictUnlisted": True, "trustedProxies": ["127.0.0.1", "10.0.0.2"]}


def traefik(client_chain, host="app.example.net", uri="/login?next=%2F", method="GET",
            extra=None):
    """A ForwardAuth request's headers: the client's own (copied), then what
    Traefik sets."""
    headers = [("Host", "127.0.0.1:7300"),  # the address's, not the site's
               ("User-Agent", "Mozilla/5.0"), ("Accept", "text/html"),
               ("Accept-Encoding", "gzip")]
    headers += extra or []
    headers += [("X-Forwarded-For", client_chain), ("X-Forwarded-Host", host),
                ("X-Forwarded-Method", method), ("X-Forwarded-Proto", "https"),
                ("X-Forwarded-Uri", uri)]
    return headers


class ForwardAuthShapes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ql = Quaylock(policy=POLICY, settings=SETTINGS).start()

    @classmethod
    def tearDownClass(cls):
        cls.ql.__exit__(None, None, None)

    def check(self, path, headers):
        conn = self.ql.connection()
        try:
            conn.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
            for name, value in headers:
                conn.putheader(name, value)
            conn.endheaders()
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def test_traefik_shapes(self):
        q = "/api/auth/check?proxy=web"
        cases = [
            # what, path, headers, status, what the page or JSON says
            ("the client alone, allowed", q, traefik("203.0.113.7"), 200, None),
            ("any method, proto and uri", q,
             traefik("203.0.113.7", method="POST", uri="/api/x?y=1&proxy=other"), 200, None),
            ("the client alone, refused", q, traefik("203.0.113.8"), 403, "IP not authorized"),
            ("behind a trusted load balancer: the chain read from the right", q,
             traefik("203.0.113.7, 10.0.0.2"), 200, None),
            ("a client's own element before the real one is not believed", q,
             traefik("203.0.113.7, 203.0.113.8"), 403, "IP not authorized"),
            ("nor after an untrusted hop", q,
             traefik("203.0.113.7, 198.51.100.200, 10.0.0.2"), 403, "IP not authorized"),
            ("the chain on several lines is one list", q,
             [h for h in traefik("") if h[0] != "X-Forwarded-For"] +
             [("X-Forwarded-For", "203.0.113.8"), ("X-Forwarded-For", "203.0.113.7")],
             200, None),
            ("JSON when asked", q + "&format=json", traefik("203.0.113.8"), 403,
             '{"ok":false,"error":"source IP not whitelisted"}'),
            # No proxy in the address: X-Forwarded-Host chooses the rule.
            ("by host: a wildcard", "/api/auth/check",
             traefik("198.51.100.9", host="x.apps.example.net"), 200, None),
            ("by host: the name itself", "/api/auth/check",
             traefik("198.51.100.9", host="Apps.Example.NET:443"), 200, None),
            ("by host: an exact name beats the wildcard", "/api/auth/check",
             traefik("198.51.100.9", host="shop.apps.example.net"), 403, "IP not authorized"),
            ("by host: the exact name's own client", "/api/auth/check",
             traefik("192.0.2.50", host="shop.apps.example.net"), 200, None),
            ("by host: the explicit proxy wins", "/api/auth/check?proxy=web",
             traefik("198.51.100.9", host="x.apps.example.net"), 403, "IP not authorized"),
            ("by host: a host no rule lists, strict mode", "/api/auth/check",
             traefik("198.51.100.9", host="elsewhere.example.org"), 403, "Service unavailable"),
            ("by host: X-Forwarded-Host on two lines names none", "/api/auth/check",
             traefik("198.51.100.9", host="x.apps.example.net",
                     extra=[("X-Forwarded-Host", "x.apps.example.net")]), 403,
             "Service unavailable"),
        ]
        for what, path, headers, status, says in cases:
            with self.subTest(what):
                got, h, body = self.check(path, headers)
                self.assertEqual(got, status, body[:200])
                if says is None:
                    self.assertEqual(body, b"")
                elif says.startswith("{"):
                    self.assertEqual(h["content-type"], "application/json")
                    self.assertEqual(body.decode(), says)
                else:
                    self.assertEqual(h["content-type"], "text/html; charset=utf-8")
                    self.assertEqual(h["cache-control"], "no-store")
                    self.assertIn(says.encode(), body)

    def test_the_page_names_the_rule_its_host_chose(self):
        _, _, body = self.check("/api/auth/check",
                                traefik("203.0.113.8", host="x.apps.example.net"))
        self.assertIn(b"apps", body)
        self.assertIn(b"203.0.113.8", body)

    def test_host_from_the_host_header_and_never_from_an_untrusted_peer(self):
        # Caddy passes the client's Host and no X-Forwarded-Host of its own
        # making when told not to: Host chooses then.
        status, _, _ = self.check("/api/auth/check", [("Host", "x.apps.example.net"),
                                                      ("X-Real-IP", "198.51.100.9")])
        self.assertEqual(status, 200)
        # From a peer that is not a trusted proxy nothing it says is used.
        conn = self.ql.connection(source="127.0.0.5")
        try:
            conn.request("GET", "/api/auth/check?format=json",
                         headers={"X-Forwarded-Host": "x.apps.example.net",
                                  "X-Real-IP": "198.51.100.9"})
            r = conn.getresponse()
            self.assertEqual((r.status, json.loads(r.read())["error"]),
                             (403, "request not from a trusted proxy"))
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
