"""The console's listings through the real binary: the whole listing as it
always was, pages and searches of rules and of one rule's entries, token
sessions, refusals, and gzip."""
import gzip
import json
import unittest
import urllib.parse

from harness import ConsoleClient, Quaylock, err, signed_in

AUTH = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw", "GEO_DISABLE": "1"}
ALPHA = [{"ip": f"198.51.100.{i}", "addedAt": "2026-01-02T03:04:05Z",
          **({"location": f"Town {i}, Region"} if i % 3 else {})} for i in range(1, 13)]
ALPHA.append({"ip": "203.0.113.0/24", "addedAt": "2026-01-02T03:04:05.5Z",
              "location": "M\u00fcnchen, Bayern", "expiresAt": "2099-01-01T00:00:00Z"})
POLICY = {"proxies": {
    "alpha": {"ips": ALPHA, "ipWhitelist": True, "token": "a" * 48, "caddyAuth": True},
    "beta": {"ips": [{"ip": "192.0.2.7", "addedAt": "2026-01-01T00:00:00Z",
                      "location": "  Graz  "}],
             "geoRestrict": True, "allowedCountries": [" at", "DE", "de"],
             "selfServiceTTL": "8h", "selfServiceMax": 5},
    "delta": {"openAccess": True},
    "gone": None,
}}
# GET /api/list of this policy as the service answered it before listings
# could be paged: the unpaged reply must stay so, byte for byte.
GOLDEN = (
    '{"rules":[{"proxyName":"alpha","ips":[{"ip":"198.51.100.1","addedAt":"2026-01-02T03:'
    '04:05Z","location":"Town 1, Region"},{"ip":"198.51.100.2","addedAt":"2026-01-02T03:0'
    '4:05Z","location":"Town 2, Region"},{"ip":"198.51.100.3","addedAt":"2026-01-02T03:04'
    ':05Z"},{"ip":"198.51.100.4","addedAt":"2026-01-02T03:04:05Z","location":"Town 4, Reg'
    'ion"},{"ip":"198.51.100.5","addedAt":"2026-01-02T03:04:05Z","location":"Town 5, Regi'
    'on"},{"ip":"198.51.100.6","addedAt":"2026-01-02T03:04:05Z"},{"ip":"198.51.100.7","ad'
    'dedAt":"2026-01-02T03:04:05Z","location":"Town 7, Region"},{"ip":"198.51.100.8","add'
    'edAt":"2026-01-02T03:04:05Z","location":"Town 8, Region"},{"ip":"198.51.100.9","adde'
    'dAt":"2026-01-02T03:04:05Z"},{"ip":"198.51.100.10","addedAt":"2026-01-02T03:04:05Z",'
    '"location":"Town 10, Region"},{"ip":"198.51.100.11","addedAt":"2026-01-02T03:04:05Z"'
    ',"location":"Town 11, Region"},{"ip":"198.51.100.12","addedAt":"2026-01-02T03:04:05Z'
    '"},{"ip":"203.0.113.0/24","addedAt":"2026-01-02T03:04:05Z","location":"München, Baye'
    'rn","expiresAt":"2099-01-01T00:00:00Z"}],"token":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'
    'aaaaaaaaaaaaaa","ipWhitelist":true,"geoRestrict":false,"caddyAuth":true,"restrictedA'
    'ccess":true},{"proxyName":"beta","ips":[{"ip":"192.0.2.7","addedAt":"2026-01-01T00:0'
    '0:00Z","location":"Graz"}],"allowedCountries":["AT","DE"],"ipWhitelist":false,"geoRe'
    'strict":true,"caddyAuth":false,"restrictedAccess":false,"selfServiceTTL":"8h","selfS'
    'erviceMax":5},{"proxyName":"delta","ips":null,"ipWhitelist":false,"geoRestrict":fals'
    'e,"caddyAuth":false,"restrictedAccess":false}]}\n'
).encode()
SCOPED_GOLDEN = GOLDEN.split(b',{"proxyName":"beta"')[0] + b"]}\n"
GZIP = {"Accept-Encoding": "gzip, deflate, br"}


def get(client, path, headers=None):
    """(status, headers, body) with the body decoded from gzip when so sent."""
    status, h, body = client.get(path, headers)
    if h.get("content-encoding") == "gzip":
        body = gzip.decompress(body)
    return status, h, body


def page(client, path, **query):
    status, _, body = get(client, path + "?" + urllib.parse.urlencode(query))
    assert status == 200, (status, body)
    return json.loads(body, object_pairs_hook=lambda pairs: pairs)


def names_of(listing):
    return [dict(r)["proxyName"] for r in dict(listing)["rules"]]


class Listing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ql = Quaylock(env=AUTH, policy=POLICY).start()
        cls.admin = signed_in(cls.ql, {"username": "admin", "password": "pw"})
        cls.scoped = signed_in(cls.ql, {"token": "a" * 48})

    @classmethod
    def tearDownClass(cls):
        cls.ql.__exit__(None, None, None)

    def test_whole_listing_as_before_and_gzip(self):
        for client, golden in ((self.admin, GOLDEN), (self.scoped, SCOPED_GOLDEN)):
            for _ in range(2):  # built, then kept
                status, h, body = client.get("/api/list")
                self.assertEqual((status, body), (200, golden))
                self.assertEqual(h["vary"], "Accept-Encoding")
                self.assertNotIn("content-encoding", h)
            status, h, body = client.get("/api/list", GZIP)
            self.assertEqual((status, h["content-encoding"], h["vary"]),
                             (200, "gzip", "Accept-Encoding"))
            self.assertEqual(gzip.decompress(body), golden)
            self.assertLess(len(body), len(golden))
            status, h, body = client.get("/api/list", {"Accept-Encoding": "gzip;q=0, br"})
            self.assertEqual(body, golden)
        # A short reply goes as it is.
        status, h, body = self.admin.get("/api/list?q=delta", GZIP)
        self.assertEqual((status, "content-encoding" in h, "vary" in h), (200, False, False))

    def test_pages_and_searches(self):
        cases = [
            # query, names shown, total
            ({"q": ""}, ["alpha", "beta", "delta"], 3),
            ({"limit": "2"}, ["alpha", "beta"], 3),
            ({"offset": "2"}, ["delta"], 3),
            ({"offset": "9"}, [], 3),
            ({"q": "ALPHA"}, ["alpha"], 1),
            ({"q": "192.0.2"}, ["beta"], 1),
            ({"q": "gRAZ"}, ["beta"], 1),
            ({"q": "m\u00dcnchen"}, ["alpha"], 1),
            ({"q": "town 1"}, ["alpha"], 1),
            ({"q": "a", "offset": "1", "limit": "1"}, ["beta"], 3),
            ({"q": "gone"}, [], 0),
        ]
        for query, names, total in cases:
            listing = page(self.admin, "/api/list", **query)
            self.assertEqual([k for k, _ in listing], ["limit", "offset", "rules", "total"])
            got = dict(listing)
            self.assertEqual((names_of(listing), got["total"]), (names, total), query)
            self.assertEqual((got["limit"], got["offset"]),
                             (int(query.get("limit", 50)), int(query.get("offset", 0))))
        # Each rule as in the whole listing, its entries cut to the first ten
        # and counted in "ipCount" right after them.
        whole = {r["proxyName"]: r for r in json.loads(GOLDEN)["rules"]}
        for pairs in dict(page(self.admin, "/api/list", q=""))["rules"]:
            rule = dict(pairs)
            keys = [k for k, _ in pairs]
            want = dict(whole[rule["proxyName"]])
            ips = want["ips"] or []
            want["ips"] = ips[:10] or None
            want["ipCount"] = len(ips)
            rule["ips"] = rule["ips"] and [dict(e) for e in rule["ips"]]
            self.assertEqual(rule, want)
            stored = [k for k in want if k != "ipCount"]
            self.assertEqual(keys, stored[:2] + ["ipCount"] + stored[2:])

    def test_entries_of_a_rule(self):
        def ips(**query):
            got = dict(page(self.admin, "/api/rule/entries", **query))
            return [dict(e)["ip"] for e in got["entries"]], got["total"], got["limit"]
        self.assertEqual(ips(name="alpha"), ([e["ip"] for e in ALPHA], 13, 100))
        self.assertEqual(ips(name="alpha", q="TOWN 1"),
                         (["198.51.100.1", "198.51.100.10", "198.51.100.11"], 3, 100))
        self.assertEqual(ips(name="alpha", q="town 1", offset="1", limit="1"),
                         (["198.51.100.10"], 3, 1))
        self.assertEqual(ips(name="alpha", q="/24"), (["203.0.113.0/24"], 1, 100))
        self.assertEqual(ips(name="delta"), ([], 0, 100))
        listing = page(self.admin, "/api/rule/entries", name=" beta ", limit="1000")
        self.assertEqual([k for k, _ in listing],
                         ["entries", "limit", "offset", "proxyName", "total"])
        whole = json.loads(GOLDEN)["rules"]
        self.assertEqual([dict(e) for e in dict(listing)["entries"]], whole[1]["ips"])
        self.assertEqual(dict(listing)["proxyName"], "beta")
        status, h, body = self.admin.get("/api/rule/entries?name=alpha", GZIP)
        self.assertEqual((status, h["content-encoding"]), (200, "gzip"))
        self.assertEqual([e["ip"] for e in json.loads(gzip.decompress(body))["entries"]],
                         [e["ip"] for e in ALPHA])

    def test_refusals(self):
        limit = lambda n: err(f"limit must be a whole number from 1 to {n}")
        offset = err("offset must be a whole number")
        for path, status, body in [
                ("/api/list?limit=0", 400, limit(500)),
                ("/api/list?limit=501", 400, limit(500)),
                ("/api/list?limit=ten", 400, limit(500)),
                ("/api/list?offset=-1", 400, offset),
                ("/api/list?q=a&offset=1.5", 400, offset),
                ("/api/rule/entries?name=alpha&limit=1001", 400, limit(1000)),
                ("/api/rule/entries?name=alpha&offset=x", 400, offset),
                ("/api/rule/entries", 400, err("name required")),
                ("/api/rule/entries?name=nope", 404, err("Unknown proxy")),
                ("/api/rule/entries?name=gone", 404, err("Unknown proxy"))]:
            self.assertEqual(self.admin.get(path)[::2], (status, body), path)
        self.assertEqual(self.admin.post("/api/rule/entries?name=alpha")[0], 405)
        self.assertEqual(ConsoleClient(self.ql).get("/api/rule/entries?name=alpha")[0], 401)

    def test_token_session_sees_only_its_rule(self):
        for q, total in (("", 1), ("TOWN", 1), ("graz", 0)):
            listing = dict(page(self.scoped, "/api/list", q=q))
            self.assertEqual(listing["total"], total, q)
            self.assertEqual(len(listing["rules"]), total, q)
        got = dict(page(self.scoped, "/api/rule/entries", name="alpha", limit="2"))
        self.assertEqual((len(got["entries"]), got["total"]), (2, 13))
        self.assertEqual(self.scoped.get("/api/rule/entries?name=beta")[::2],
                         (403, err("You can only manage your assigned proxy")))


class ChangesShowAtOnce(unittest.TestCase):
    def test_a_change_is_listed_by_the_next_listing(self):
        with Quaylock(env={"GEO_DISABLE": "1"}, policy=POLICY) as ql:
            c = ConsoleClient(ql)
            self.assertEqual(c.get("/api/list")[2], GOLDEN)
            self.assertEqual(dict(page(c, "/api/list", q="203.0.113.9"))["total"], 0)
            self.assertEqual(c.json("POST", "/api/ip/add", {"name": "beta", "ip": "203.0.113.9"}),
                             {"ok": True})
            self.assertEqual(dict(page(c, "/api/list", q="203.0.113.9"))["total"], 1)
            listing = c.json("GET", "/api/list")
            self.assertEqual([e["ip"] for e in listing["rules"][1]["ips"]],
                             ["192.0.2.7", "203.0.113.9"])
            got = dict(page(c, "/api/rule/entries", name="beta"))
            self.assertEqual(got["total"], 2)


if __name__ == "__main__":
    unittest.main()
