"""Sign-in regulation through the real binary: failed password and token
sign-ins and invalid self-service tokens ban the client's address (and the
user name) with 429 and Retry-After, a ban refuses even the right
credentials until it ends, every refusal and ban is logged without secrets,
and bad limits stop the start."""
import json
import unittest

from harness import Quaylock, err, wait_until

PASSWORD = "right-Pass-7"
TOKEN = "t" * 48
SECRETS = (PASSWORD, TOKEN, "wrong-Pass", "guess-Token")
ENV = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": PASSWORD, "GEO_DISABLE": "1",
       "SIGNIN_MAX_FAILURES": "3", "SIGNIN_BAN": "2s"}
POLICY = {"proxies": {"web": {"ipWhitelist": True, "token": TOKEN}}}
JSON = {"Content-Type": "application/json"}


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
