"""The public allowlist endpoint through the real binary: every reply of both
methods, the caller's own address, text-exact entries, concurrency, a failed
save and hostile bodies."""
import json
import os
import signal
import threading
import time
import unittest

from harness import ConsoleClient, FakeGeo, Quaylock, compact, decide, err, wait_until

PATH = "/api/public/whitelist"
AUTH = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw"}
# Headers of a browser on another site: the console would refuse such a write.
CROSS_SITE = {"Origin": "https://elsewhere.example", "Sec-Fetch-Site": "cross-site"}
T_WEB, T_OFF, T_GEO = "w" * 48, "o" * 48, "g" * 48
NETWORK_REFUSED = ("cannot verify country for CIDR; use host IPs only when country allowlist "
                   "is set, or clear countries")


def ok(name, ip, removed=None):
    reply = {"ok": True, "proxyName": name, "ip": ip}
    if removed is not None:
        reply["removed"] = removed
    return compact(reply)


def body_of(b):
    return b if isinstance(b, bytes) else json.dumps(b).encode()


def call(ql, method, body, headers=None, source=None):
    status, h, data = ql.request(method, PATH, body=body_of(body), headers=headers, source=source)
    return status, h, data


def entries(ql, name):
    with open(ql.policy_path()) as f:
        rule = json.load(f)["proxies"].get(name)
    return None if rule is None else [e["ip"] for e in rule.get("ips") or []]


def file_state(ql):
    with open(ql.policy_path(), "rb") as f:
        return os.stat(ql.policy_path()).st_mtime_ns, f.read()


POLICY = {"proxies": {
    "web": {"ips": [{"ip": "203.0.113.7", "addedAt": "2024-01-02T03:04:05Z", "location": "Old"}]
            + [{"ip": ip} for ip in ("192.0.2.1", "192.0.2.1", "192.0.2.5", "192.0.2.5/32")],
            "ipWhitelist": True, "token": T_WEB},
    "off": {"ips": ["198.51.100.1"], "openAccess": True, "token": T_OFF},
    "geo": {"allowedCountries": ["DE"], "geoRestrict": True, "ipWhitelist": True, "token": T_GEO},
    "blank": {"ipWhitelist": True, "token": ""}}}


class Replies(unittest.TestCase):
    """Behind a configured console login, called like a cross-site browser:
    neither the session gate nor the console's origin check applies."""

    @classmethod
    def setUpClass(cls):
        cls.geo = FakeGeo().__enter__()
        cls.geo.answer("198.51.100.20", "FR")
        cls.geo.answer("198.51.100.30", "DE")
        cls.geo.answer("198.51.100.31", "DE", status=500)
        # The tables send many invalid tokens from one address; sign-in
        # regulation has a suite of its own.
        env = dict(AUTH, SIGNIN_MAX_FAILURES="100", **cls.geo.env())
        cls.ql = Quaylock(env=env, policy=POLICY,
                          settings={"trustedProxies": ["127.0.0.1"]}).start()

    @classmethod
    def tearDownClass(cls):
        cls.ql.__exit__(None, None, None)
        cls.geo.__exit__(None, None, None)

    def check(self, method, cases):
        for body, status, reply in cases:
            with self.subTest(body=body):
                got_status, h, data = call(self.ql, method, body, headers=CROSS_SITE)
                self.assertEqual(got_status, status, data)
                self.assertEqual(h["content-type"], "application/json")
                if isinstance(reply, str):  # a prefix of the error text
                    self.assertTrue(json.loads(data)["error"].startswith(reply), data)
                else:
                    self.assertEqual(data, reply)

    def test_post(self):
        self.check("POST", [
            (b"", 400, err("Invalid JSON")),
            (b"[]", 400, err("Invalid JSON")),
            (b'{"token":5}', 400, err("Invalid JSON")),
            (b'{"token":"x","ip":["1.2.3.4"]}', 400, err("Invalid JSON")),
            (b"null", 400, err("token required")),
            (b"{}", 400, err("token required")),
            ({"token": " \n\u3000", "ip": "203.0.113.8"}, 400, err("token required")),
            ({"token": T_WEB, "ip": "203.0.113.256"}, 400, err("invalid IP or CIDR")),
            ({"token": T_WEB, "ip": "10.0.0.0/33"}, 400,
             err("invalid CIDR: invalid CIDR address: 10.0.0.0/33")),
            ({"token": "x" * 48, "ip": "203.0.113.8"}, 400, err("invalid token")),
            ({"token": T_WEB[:-1], "ip": "203.0.113.8"}, 400, err("invalid token")),
            ({"token": T_OFF, "ip": "203.0.113.8"}, 400,
             err("IP whitelist is not enabled for this proxy")),
            ({"Token": " " + T_WEB + "\r\n", "IP": " 203.0.113.7 "}, 200, ok("web", "203.0.113.7")),
            ({"token": T_GEO, "ip": "10.9.0.0/16"}, 403, err(NETWORK_REFUSED)),
            ({"token": T_GEO, "ip": "198.51.100.20"}, 403,
             err("this whitelist only accepts IPs located in allowed countries; your IP "
                 "resolves to FR")),
            ({"token": T_GEO, "ip": "198.51.100.31"}, 403, "geo check failed: "),
            ({"token": T_GEO, "ip": "198.51.100.30"}, 200, ok("geo", "198.51.100.30")),
            ({"token": T_WEB, "ip": "2001:DB8::1"}, 200, ok("web", "2001:DB8::1")),
            ({"token": T_WEB, "ip": "2001:db8::1"}, 200, ok("web", "2001:db8::1")),
            ({"token": T_WEB, "ip": "203.0.113.7/32"}, 200, ok("web", "203.0.113.7/32")),
            # A /16 beside the /32 above would pass what token holders may add in all.
            ({"token": T_WEB, "ip": "10.9.0.0/17"}, 200, ok("web", "10.9.0.0/17")),
        ])
        web = entries(self.ql, "web")
        for ip in ("2001:DB8::1", "2001:db8::1", "203.0.113.7", "203.0.113.7/32", "10.9.0.0/17"):
            self.assertEqual(web.count(ip), 1, ip)
        self.assertNotIn("203.0.113.8", web)
        self.assertEqual(entries(self.ql, "geo"), ["198.51.100.30"])
        with open(self.ql.policy_path()) as f:
            geo_entry = json.load(f)["proxies"]["geo"]["ips"][0]
        self.assertEqual(geo_entry["location"], "Town, Region, DEland")

    def test_listed_address_changes_nothing(self):
        before = file_state(self.ql)
        time.sleep(0.05)  # so that a rewrite would show in the modification time
        self.assertEqual(call(self.ql, "POST", {"token": T_WEB, "ip": "192.0.2.5"})[2],
                         ok("web", "192.0.2.5"))
        self.assertEqual(call(self.ql, "DELETE", {"token": T_WEB, "ip": "192.0.2.99"})[2],
                         ok("web", "192.0.2.99", False))
        self.assertEqual(file_state(self.ql), before)

    def test_caller_address(self):
        cases = [
            # peer, headers, stored address
            ("127.0.0.5", {}, "127.0.0.5"),
            ("127.0.0.6", {"X-Forwarded-For": "203.0.113.60"}, "127.0.0.6"),  # not trusted
            # read from the right: trusted hops passed over, the next one is the caller
            ("127.0.0.1", {"X-Forwarded-For": "203.0.113.61, 127.0.0.1"}, "203.0.113.61"),
            ("127.0.0.1", {"X-Forwarded-For": "198.51.100.9, 203.0.113.62"}, "203.0.113.62"),
        ]
        for peer, headers, stored in cases:
            with self.subTest(peer=peer):
                status, _, data = call(self.ql, "POST", {"token": T_WEB}, headers, source=peer)
                self.assertEqual((status, data), (200, ok("web", stored)))
                self.assertIn(stored, entries(self.ql, "web"))

    def test_delete(self):
        self.check("DELETE", [
            (b"", 400, err("Invalid JSON")),
            (b'{"ip":1}', 400, err("Invalid JSON")),
            (b"null", 400, err("token and ip required")),
            (b"{}", 400, err("token and ip required")),
            ({"token": T_WEB}, 400, err("token and ip required")),
            ({"token": T_WEB, "ip": " "}, 400, err("token and ip required")),
            ({"token": T_WEB, "ip": "192.0.2.1/40"}, 400,
             err("invalid CIDR: invalid CIDR address: 192.0.2.1/40")),
            ({"token": T_WEB, "ip": "nope"}, 400, err("invalid IP or CIDR")),
            ({"token": "x" * 48, "ip": "192.0.2.1"}, 400, err("invalid token")),
            ({"token": T_WEB, "ip": "192.0.2.77"}, 200, ok("web", "192.0.2.77", False)),
            ({"token": " " + T_WEB, "ip": "192.0.2.1\n"}, 200, ok("web", "192.0.2.1", True)),
            ({"token": T_WEB, "ip": "192.0.2.5/32"}, 200, ok("web", "192.0.2.5/32", True)),
            ({"token": T_OFF, "ip": "198.51.100.1"}, 200, ok("off", "198.51.100.1", True)),
        ])
        web = entries(self.ql, "web")
        self.assertNotIn("192.0.2.1", web)  # listed twice, both gone
        self.assertNotIn("192.0.2.5/32", web)
        self.assertIn("192.0.2.5", web)
        self.assertEqual(entries(self.ql, "off"), [])

    def test_other_methods(self):
        for method in ("GET", "PUT", "PATCH", "OPTIONS", "HEAD"):
            with self.subTest(method=method):
                # GET and HEAD bring no body (with one they get 413).
                if method in ("GET", "HEAD"):
                    status, h, data = self.ql.request(method, PATH)
                else:
                    status, h, data = call(self.ql, method, {"token": T_WEB, "ip": "203.0.113.9"})
                self.assertEqual(status, 405)
                self.assertEqual(h["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(data, b"" if method == "HEAD" else b"method not allowed\n")

    def test_hostile_bodies(self):
        # As long as the route takes (4 KiB), and longer: refused from the head.
        limit, mib = 4096, 1024 * 1024
        prefix = b'{"ip":"203.0.113.70","token":"'

        def long_token(size):
            return prefix + b"a" * (size - len(prefix) - 2) + b'"}'

        def long_array(size):
            return b"[" + b"0," * ((size - 3) // 2) + b"0]"
        assert len(long_token(limit)) == limit and len(long_array(limit)) <= limit
        too_large = (413, b"413 Request Entity Too Large\n")
        before = file_state(self.ql)
        cases = [
            (long_token(limit), (400, err("invalid token"))),
            (long_array(limit), (400, err("Invalid JSON"))),
            (long_token(limit + 1), too_large),
            (long_token(mib), too_large),
            (long_array(mib), too_large),
            (prefix + T_WEB.encode()[:-1] + b'\xff"}', (400, err("invalid token"))),
            (prefix + b'\xc3\x28"}', (400, err("invalid token"))),
            ({"token": T_WEB, "ip": "1" * 4000}, (400, err("invalid IP or CIDR"))),
            (b"1234", (400, err("Invalid JSON"))),
            (b'"text"', (400, err("Invalid JSON"))),
            (b'{"token":null,"ip":null}', None),
        ]
        for body, reply in cases:
            for method in ("POST", "DELETE"):
                want = reply or (400, err("token required" if method == "POST" else
                                          "token and ip required"))
                with self.subTest(method=method, body=body_of(body)[:40]):
                    status, _, data = call(self.ql, method, body)
                    self.assertEqual((status, data), want)
        self.assertEqual(file_state(self.ql), before)
        self.assertEqual(call(self.ql, "POST", {"token": T_WEB, "ip": "203.0.113.71"})[0], 200)


class Geolocation(unittest.TestCase):
    def test_network_refused_with_countries_also_when_disabled(self):
        with Quaylock(env={"GEO_DISABLE": "1"}, policy=POLICY) as ql:
            self.assertEqual(call(ql, "POST", {"token": T_GEO, "ip": "10.9.0.0/16"})[:3:2],
                             (403, err(NETWORK_REFUSED)))
            self.assertEqual(call(ql, "POST", {"token": T_GEO, "ip": "198.51.100.20"})[:3:2],
                             (200, ok("geo", "198.51.100.20")))
            self.assertEqual(entries(ql, "geo"), ["198.51.100.20"])


class FailedSave(unittest.TestCase):
    def test_failed_save_answers_the_write_error_and_changes_nothing(self):
        with Quaylock(env={"GEO_DISABLE": "1"}, policy=POLICY) as ql:
            os.mkdir(ql.policy_path() + ".tmp")  # the save's temporary file cannot be made
            status, _, data = call(ql, "POST", {"token": T_WEB, "ip": "203.0.113.80"})
            error = json.loads(data)["error"]
            self.assertEqual(status, 400)
            self.assertTrue(error.startswith("open ") and error.endswith(": file exists"), error)
            self.assertEqual(data, err(error))
            status, _, data = call(ql, "DELETE", {"token": T_WEB, "ip": "203.0.113.7"})
            self.assertEqual((status, data), (400, err(error)))
            # Neither change is in force: memory still equals the file.
            c = ConsoleClient(ql)
            listed = [e["ip"] for r in c.json("GET", "/api/list")["rules"]
                      if r["proxyName"] == "web" for e in r["ips"]]
            self.assertNotIn("203.0.113.80", listed)
            self.assertIn("203.0.113.7", listed)
            self.assertEqual(listed, entries(ql, "web"))
            self.assertEqual(decide(ql, "web", "203.0.113.80:1")["reject"], True)
            self.assertEqual(decide(ql, "web", "203.0.113.7:1")["reject"], False)
            os.rmdir(ql.policy_path() + ".tmp")
            self.assertEqual(call(ql, "POST", {"token": T_WEB, "ip": "203.0.113.81"})[0], 200)
            web = entries(ql, "web")
            self.assertEqual(web, listed + ["203.0.113.81"])


class Concurrency(unittest.TestCase):
    """The fake geolocation service holds lookups until released."""

    def slow_post(self, ql, geo, ip, n):
        geo.command({"op": "route", "path": "/%s/json/" % ip, "mode": "gate", "status": 200,
                     "body": json.dumps({"country_code": "DE", "city": "Town"})})
        replies = []
        threads = [threading.Thread(target=lambda: replies.append(
            call(ql, "POST", {"token": T_GEO, "ip": ip}))) for _ in range(n)]
        for t in threads:
            t.start()
        wait_until(lambda: geo.lookups(ip) > 0, "a lookup of %s reaching the service" % ip)
        return threads, replies

    def test_same_address_twice_gives_one_entry(self):
        with FakeGeo() as geo, Quaylock(env=geo.env(), policy=POLICY) as ql:
            threads, replies = self.slow_post(ql, geo, "198.51.100.90", 2)
            # The second request joins the first one's lookup rather than
            # sending its own, so the service's count stays at one and shows
            # nothing: only time lets it get there. Were it late, it would find
            # the address listed and the test would pass covering less.
            time.sleep(0.3)
            geo.command({"op": "release"})
            for t in threads:
                t.join(30)
            self.assertEqual([(s, d) for s, _, d in replies],
                             [(200, ok("geo", "198.51.100.90"))] * 2)
            self.assertEqual(entries(ql, "geo"), ["198.51.100.90"])

    def test_rule_removed_during_the_lookup(self):
        with FakeGeo() as geo, Quaylock(env=geo.env(), policy=POLICY) as ql:
            threads, replies = self.slow_post(ql, geo, "198.51.100.91", 1)
            # The removal does not wait for the lookup: no lock is held across it.
            self.assertEqual(ConsoleClient(ql).json("POST", "/api/rule/remove", {"name": "geo"}),
                             {"ok": True})
            geo.command({"op": "release"})
            threads[0].join(30)
            self.assertEqual(replies[0][::2], (400, err("rule removed")))
            self.assertIsNone(entries(ql, "geo"))


class GroupCommit(unittest.TestCase):
    def test_concurrent_adds_are_all_stored_before_they_are_answered(self):
        # A policy large enough that each write takes a while, so that adds
        # arriving meanwhile share the next one.
        policy = {"proxies": {"web": POLICY["proxies"]["web"],
                              "big": {"ips": [{"ip": "10.%d.%d.%d" % (i >> 16, i >> 8 & 255,
                                                                      i & 255)}
                                              for i in range(20000)], "ipWhitelist": True}}}
        ql = Quaylock(env={"GEO_DISABLE": "1"}, policy=policy)
        with ql:
            addresses = ["198.51.100.%d" % i for i in range(1, 101)]
            replies = {}

            def add(ip):
                replies[ip] = call(ql, "POST", {"token": T_WEB, "ip": ip})

            threads = [threading.Thread(target=add, args=(ip,)) for ip in addresses]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            self.assertEqual({ip: r[::2] for ip, r in replies.items()},
                             {ip: (200, ok("web", ip)) for ip in addresses})
            # Acknowledged means stored: killed at once, the file holds every one.
            ql.signal(signal.SIGKILL)
            ql.proc.wait(30)
            self.assertLessEqual(set(addresses), set(entries(ql, "web")))


if __name__ == "__main__":
    unittest.main()
