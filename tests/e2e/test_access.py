"""The frp plugin endpoint and the forward-auth endpoint through the real binary."""
import json
import unittest

from harness import Quaylock, new_user_conn_body

ALLOW = b'{"reject":false,"unchange":true}\n'

POLICY = {"proxies": {
    "web": {"ips": ["203.0.113.0/24", "2001:db8::/64"], "ipWhitelist": True, "caddyAuth": True},
    "open": {"openAccess": True},
    "nocaddy": {"ips": ["203.0.113.7"], "ipWhitelist": True},
    "empty": {"ipWhitelist": True, "caddyAuth": True},
    "a<b>&\"c": {"ips": ["203.0.113.7"], "ipWhitelist": True, "caddyAuth": True},
}}


class Endpoints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ql = Quaylock(env={"DEBUG": "1"}, policy=POLICY,
                          settings={"strictUnlisted": True, "trustedProxies": ["127.0.0.1"]}).start()

    @classmethod
    def tearDownClass(cls):
        cls.ql.__exit__(None, None, None)

    def test_handler_replies(self):
        nuc = "/handler?op=NewUserConn"
        cases = [
            ("GET", nuc, None, 405, b"method not allowed\n"),
            ("POST", "/handler", b"{not json", 200, ALLOW),
            ("POST", "/handler?op=newuserconn", b"{not json", 200, ALLOW),
            ("POST", nuc, b"", 200, b'{"reject":true,"reject_reason":"Invalid JSON"}\n'),
            ("POST", nuc, b'{"content":{"remote_addr":5}}', 200,
             b'{"reject":true,"reject_reason":"Invalid JSON"}\n'),
            ("POST", nuc, b'{"content":{}}', 200,
             b'{"reject":true,"reject_reason":"cannot resolve client address"}\n'),
            ("POST", nuc, new_user_conn_body("web", "203.0.113.9:1"), 200, ALLOW),
            ("POST", nuc, new_user_conn_body("web", "198.51.100.1:1"), 200,
             b'{"reject":true,"reject_reason":"source IP not whitelisted"}\n'),
            ("POST", nuc, new_user_conn_body("Web", "203.0.113.9:1"), 200,
             b'{"reject":true,"reject_reason":"proxy not in allowlist (strict mode)"}\n'),
            ("POST", nuc, new_user_conn_body("empty", "203.0.113.9:1"), 200,
             b'{"reject":true,"reject_reason":"no IPs whitelisted for this proxy"}\n'),
            # A trusted proxy passes a rule with Caddy auth on.
            ("POST", nuc, new_user_conn_body("empty", "127.0.0.1:1"), 200, ALLOW),
            ("POST", nuc, b'{"content":{"proxy_name":"","proxyName":"open",'
                          b'"remote_addr":"[2001:db8::1]:2"}}', 200, ALLOW),
        ]
        for method, path, body, status, want in cases:
            with self.subTest(path=path, body=body):
                got_status, headers, got = self.ql.request(method, path, body=body)
                self.assertEqual((got_status, got), (status, want))
                self.assertEqual(int(headers["content-length"]), len(got))
                if status == 200:
                    self.assertEqual(headers["content-type"], "application/json")

    def check(self, query, headers=None, method="GET"):
        return self.ql.request(method, "/api/auth/check" + query, headers=headers or {})

    def test_auth_check_replies(self):
        ip = {"X-Real-IP": "203.0.113.7"}
        cases = [
            # query, headers, status, page title or JSON error
            ("?proxy=web", ip, 200, None),
            ("?proxy=+web+", {"X-Forwarded-For": "none, 203.0.113.7"}, 200, None),
            ("?proxy=web", {"X-Real-IP": "[2001:DB8::7]:443"}, 200, None),
            ("?proxy=nocaddy", {}, 200, None),
            ("", ip, 400, ("Access denied", "proxy query parameter required")),
            ("?proxy=nope", ip, 404, ("Service not found", "unknown proxy")),
            ("?proxy=web", {}, 400, ("Connection error",
                                     "missing client IP in X-Real-IP or X-Forwarded-For")),
            ("?proxy=web", {"Early-Data": "1"}, 425, (
                "Connection error",
                "TLS early data (0-RTT): client IP not yet available; retry without 0-RTT")),
            ("?proxy=web", {"X-Real-IP": "198.51.100.1"}, 403,
             ("IP not authorized", "source IP not whitelisted")),
            ("?proxy=empty", ip, 403,
             ("Access not configured", "no IPs whitelisted for this proxy")),
        ]
        for query, headers, status, want in cases:
            for fmt in ["", "&format=JSON"]:
                q = query + fmt if query else ("?format=json" if fmt else "")
                with self.subTest(query=q, headers=headers):
                    got_status, got_headers, body = self.check(q, headers)
                    self.assertEqual(got_status, status, body)
                    if want is None:
                        self.assertEqual(body, b"")
                    elif fmt:
                        self.assertEqual(got_headers["content-type"], "application/json")
                        self.assertEqual(body, b'{"ok":false,"error":'
                                         + json.dumps(want[1]).encode() + b'}')
                    else:
                        self.assertEqual(got_headers["content-type"], "text/html; charset=utf-8")
                        self.assertEqual(got_headers["cache-control"], "no-store")
                        self.assertEqual(got_headers["x-robots-tag"], "noindex")
                        self.assertIn(f"<title>{want[0]}</title>".encode(), body)
                        self.assertIn(f"HTTP {status}".encode(), body)

    def test_deny_page_shows_the_visitor_their_address_and_the_time(self):
        _, _, body = self.check("?proxy=web", {"X-Real-IP": "198.51.100.1"})
        self.assertIn(b'Your address: <code id="visitor-ip">198.51.100.1</code>', body)
        self.assertRegex(body, rb'<time id="visitor-time" datetime="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ">'
                               rb'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC</time><button')
        # A refusal of the question itself names no client: only the time.
        _, _, body = self.check("?proxy=nope", {"X-Real-IP": "198.51.100.1"})
        self.assertNotIn(b"Your address", body)
        self.assertIn(b'<time id="visitor-time"', body)

    def test_auth_check_head_and_method(self):
        status, headers, body = self.check("?proxy=web", {"X-Real-IP": "198.51.100.1"}, "HEAD")
        self.assertEqual((status, body), (403, b""))
        self.assertNotIn("content-type", headers)
        status, _, body = self.check("?proxy=web", method="POST")
        self.assertEqual((status, body), (405, b"method not allowed\n"))

    def test_untrusted_peer_is_refused(self):
        status, _, body = self.ql.request("GET", "/api/auth/check?proxy=web",
                                          headers={"X-Real-IP": "203.0.113.7"}, source="127.0.0.2")
        self.assertEqual(status, 403)
        self.assertIn(b"Configuration error", body)

    def test_proxy_name_is_escaped_in_the_page(self):
        status, _, body = self.check("?proxy=a%3Cb%3E%26%22c", {"X-Real-IP": "198.51.100.1"})
        self.assertEqual(status, 403)
        self.assertIn(b"<code>a&lt;b&gt;&amp;&#34;c</code>", body)
        self.assertNotIn(b"a<b>", body)

    def test_debug_lines(self):
        self.check("?proxy=web", {"X-Real-IP": "203.0.113.7"})
        self.ql.request("POST", "/handler?op=NewUserConn",
                        body=new_user_conn_body("web", "198.51.100.1:1"))
        lines = self.ql.log_lines()
        self.assertIn('[DEBUG] auth/check proxy="web" peer="127.0.0.1" client="203.0.113.7" '
                      'reject=false reason=""', lines)
        self.assertIn('[DEBUG] /handler op="NewUserConn"', lines)
        self.assertIn('[DEBUG] NewUserConn proxy="web" remote="198.51.100.1:1" reject=true '
                      'reason="source IP not whitelisted"', lines)


if __name__ == "__main__":
    unittest.main()
