"""The console API through the real binary: sign-in, listing, settings, editing, switches."""
import json
import os
import shutil
import unittest

from harness import ConsoleClient, FakeGeo, Quaylock, decide, err

AUTH = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw 1"}
UNAUTHORIZED = b'{"error":"Unauthorized","login":true,"ok":false}\n'
OK = b'{"ok":true}\n'
GATED = ["/api/session", "/api/client-ip", "/api/list", "/api/settings", "/api/rule/add",
         "/api/ip/add", "/api/ip/remove", "/api/rule/remove", "/api/token/rotate",
         "/api/rule/restricted", "/api/rule/ip-whitelist", "/api/rule/geo-restrict",
         "/api/rule/caddy-auth", "/api/rule/countries", "/api/bans", "/api/bans/lift"]


def rules_of(client):
    return {r["proxyName"]: r for r in client.json("GET", "/api/list")["rules"]}


def policy_file(ql):
    with open(ql.policy_path()) as f:
        return json.load(f)["proxies"]


class SignIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ql = Quaylock(env=AUTH, policy={"proxies": {
            "web": {"ips": ["203.0.113.7"], "ipWhitelist": True, "token": "a" * 48},
            "open": {"openAccess": True}}}).start()

    @classmethod
    def tearDownClass(cls):
        cls.ql.__exit__(None, None, None)

    def test_login_replies(self):
        token_cookie = "quaylock_sid="
        cases = [
            # body, status, reply, whether a session cookie is set
            (b"", 400, err("Invalid JSON"), False),
            (b"[]", 400, err("Invalid JSON"), False),
            (b'{"token":5}', 400, err("Invalid JSON"), False),
            (b"null", 401, err("Invalid username or password"), False),
            ({"username": "admin", "password": "pw 1 "}, 401, err("Invalid username or password"),
             False),
            ({"username": "Admin", "password": "pw 1"}, 401, err("Invalid username or password"),
             False),
            ({"username": " admin\t", "password": "pw 1"}, 200, b'{"ok":true,"scoped":false}\n',
             True),
            ({"username": "admin", "password": "pw 1", "token": "  "}, 200,
             b'{"ok":true,"scoped":false}\n', True),
            ({"token": "b" * 48, "username": "admin", "password": "pw 1"}, 401,
             err("Invalid or unknown token"), False),
            ({"Token": " " + "a" * 48 + "\n"}, 200,
             b'{"ok":true,"proxyName":"web","scoped":true}\n', True),
            ({"token": "a" * 48, "username": "x"}, 200,
             b'{"ok":true,"proxyName":"web","scoped":true}\n', True),
        ]
        for body, status, reply, cookie in cases:
            with self.subTest(body=body):
                c = ConsoleClient(self.ql)
                got_status, headers, got = c.post("/api/login", body)
                self.assertEqual((got_status, got), (status, reply))
                self.assertEqual(headers["content-type"], "application/json")
                set_cookie = headers.get("set-cookie")
                if cookie:
                    self.assertRegex(set_cookie, r"^quaylock_sid=[0-9a-f]{64}; Path=/; "
                                                 r"Max-Age=172800; HttpOnly; SameSite=Lax$")
                else:
                    self.assertIsNone(set_cookie)
        self.assertEqual(self.ql.request("GET", "/api/login")[0], 405)
        # Secrets never reach the log.
        log = self.ql.log()
        for secret in ("pw 1", "a" * 48, token_cookie):
            self.assertNotIn(secret, log)

    def test_gate_session_and_logout(self):
        anon = ConsoleClient(self.ql)
        for path in GATED + ["/api/none"]:
            for method in ("GET", "POST", "PUT"):
                body = None if method == "GET" else b"{}"
                self.assertEqual(anon.call(method, path, body)[::2], (401, UNAUTHORIZED),
                                 (method, path))
        for path in ("/", "/api", "/favicon.ico"):
            status, headers, _ = anon.get(path)
            self.assertEqual((status, headers.get("location")), (303, "/login"), path)
        status, headers, body = anon.get("/login")
        self.assertEqual((status, headers["content-type"]), (200, "text/html; charset=utf-8"))
        self.assertEqual(anon.call("HEAD", "/login")[0], 405)

        admin = ConsoleClient(self.ql)
        admin.post("/api/login", {"username": "admin", "password": "pw 1"})
        self.assertEqual(admin.get("/api/session")[::2], (200, b'{"ok":true,"scoped":false}\n'))
        self.assertEqual(admin.get("/login")[:2][0], 303)
        self.assertEqual(admin.get("/")[0], 200)
        self.assertEqual(admin.get("/nope")[::2], (404, b"404 page not found\n"))
        self.assertEqual(admin.get("/api/client-ip")[::2],
                         (200, b'{"ipv4":"127.0.0.1","ok":true}\n'))
        self.assertEqual(admin.call("HEAD", "/api/session")[0], 405)

        scoped = ConsoleClient(self.ql)
        scoped.post("/api/login", {"token": "a" * 48})
        self.assertEqual(scoped.get("/api/session")[::2],
                         (200, b'{"ok":true,"proxyName":"web","scoped":true}\n'))

        # Two cookies: the first counts.
        both = "quaylock_sid=%s; quaylock_sid=%s" % ("0" * 64, admin.cookie)
        self.assertEqual(self.ql.request("GET", "/api/session", headers={"Cookie": both})[0], 401)

        # Sign-out clears the cookie and ends the session for every connection.
        old = admin.cookie
        status, headers, body = admin.post("/api/logout")
        self.assertEqual((status, body), (200, OK))
        self.assertEqual(headers["set-cookie"], "quaylock_sid=; Path=/; Max-Age=0")
        stale = self.ql.request("GET", "/api/list", headers={"Cookie": "quaylock_sid=" + old})
        self.assertEqual(stale[::2], (401, UNAUTHORIZED))
        status, headers, body = self.ql.request("POST", "/api/logout")
        self.assertEqual((status, body, headers["set-cookie"]),
                         (200, OK, "quaylock_sid=; Path=/; Max-Age=0"))
        self.assertNotIn(old, self.ql.log())

    def test_client_ip_over_ipv6_is_empty(self):
        c = ConsoleClient(self.ql)
        c.post("/api/login", {"username": "admin", "password": "pw 1"})
        status, _, body = self.ql.request("GET", "/api/client-ip", host="::1",
                                          headers={"Cookie": "quaylock_sid=" + c.cookie})
        self.assertEqual((status, body), (200, b'{"ipv4":"","ok":true}\n'))


class NoSignIn(unittest.TestCase):
    def test_everything_open(self):
        with Quaylock(env={"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": ""}) as ql:
            c = ConsoleClient(ql, headers={"Cookie": "quaylock_sid=" + "0" * 64})
            for body in (b"", b"{not json"):
                status, headers, got = c.post("/api/login", body)
                self.assertEqual((status, got, headers.get("set-cookie")), (200, OK, None))
            self.assertEqual(c.get("/api/session")[::2], (200, b'{"ok":true,"scoped":false}\n'))
            status, headers, _ = c.get("/login")
            self.assertEqual((status, headers["location"]), (303, "/"))
            self.assertEqual(c.get("/api/list")[::2], (200, b'{"rules":[]}\n'))
            self.assertEqual(c.get("/api/unknown")[::2], (404, b"404 page not found\n"))
            self.assertEqual(c.call("PUT", "/api/settings")[::2], (405, b"method not allowed\n"))


class Listing(unittest.TestCase):
    def test_rule_and_entry_forms(self):
        policy = {"proxies": {
            "bare": {"openAccess": True},
            "full": {"ips": [
                {"ip": "203.0.113.7", "addedAt": "2025-03-01T10:15:00.75+02:00",
                 "location": "  Town, Region  "},
                {"ip": "203.0.113.8", "location": "   "},
                {"ip": "10.0.0.0/8"}],
                "token": "t" * 48, "allowedCountries": [" de", "DE", "fra", "us"],
                "ipWhitelist": True, "caddyAuth": True},
            "nothing": None}}
        with Quaylock(env={"GEO_DISABLE": "1"}, policy=policy) as ql:
            got = ConsoleClient(ql).get("/api/list")[2]
            self.assertEqual(got, (
                b'{"rules":[{"proxyName":"bare","ips":null,"ipWhitelist":false,'
                b'"geoRestrict":false,"caddyAuth":false,"restrictedAccess":false},'
                b'{"proxyName":"full","ips":[{"ip":"203.0.113.7","addedAt":"2025-03-01T08:15:00Z",'
                b'"location":"Town, Region"},{"ip":"203.0.113.8"},{"ip":"10.0.0.0/8"}],'
                b'"token":"' + b"t" * 48 + b'","allowedCountries":["DE","US"],'
                b'"ipWhitelist":true,"geoRestrict":false,"caddyAuth":true,'
                b'"restrictedAccess":true}]}\n'))

    def test_labels_looked_up_for_the_reply_only(self):
        with FakeGeo() as geo:
            geo.answer("203.0.113.8", "DE")
            policy = {"proxies": {"p": {"ips": [{"ip": "203.0.113.8", "location": " "},
                                                {"ip": "10.0.0.0/8"}], "ipWhitelist": True}}}
            with Quaylock(env=geo.env(), policy=policy) as ql:
                c = ConsoleClient(ql)
                for _ in range(2):
                    ips = rules_of(c)["p"]["ips"]
                    self.assertEqual(ips, [{"ip": "203.0.113.8", "location": "Town, Region, DEland"},
                                           {"ip": "10.0.0.0/8"}])
                self.assertEqual(geo.lookups("203.0.113.8"), 1)  # cached
                self.assertEqual(policy_file(ql)["p"]["ips"][0].get("location", ""), " ")


class Settings(unittest.TestCase):
    def test_get_post_and_refusals(self):
        settings = {"strictUnlisted": False, "adminIPs": [
            {"ip": "198.51.100.1", "addedAt": "2024-01-02T03:04:05Z", "location": "Kept"}]}
        with Quaylock(env={"GEO_DISABLE": "1"}, settings=settings) as ql:
            c = ConsoleClient(ql)
            self.assertEqual(c.get("/api/settings")[2], (
                b'{"adminIPs":[{"ip":"198.51.100.1","addedAt":"2024-01-02T03:04:05Z",'
                b'"location":"Kept"}],"strictUnlisted":false,"trustedProxies":null}\n'))
            with open(ql.settings_path(), "rb") as f:
                before_file = f.read()
            refusals = [
                (b"{", "Invalid JSON"),
                (b'{"strictUnlisted":"yes"}', "Invalid JSON"),
                (b"{}", "strictUnlisted, adminIPs, and/or trustedProxies required"),
                (b'{"strictUnlisted":null}', "strictUnlisted, adminIPs, and/or trustedProxies required"),
                (b'{"strictUnlisted":true,"adminIPs":5}', "Invalid adminIPs: *"),
                (b'{"strictUnlisted":true,"trustedProxies":{"ip":1}}', "Invalid trustedProxies: *"),
                (b'{"strictUnlisted":true,"adminIPs":["203.0.113.1"],"trustedProxies":["bad"]}',
                 'admin IP "bad": invalid IP or CIDR'),
                (b'{"strictUnlisted":true,"adminIPs":["10.0.0.1/33"]}',
                 'admin IP "10.0.0.1/33": invalid CIDR: invalid CIDR address: 10.0.0.1/33'),
            ]
            for body, text in refusals:
                with self.subTest(body=body):
                    status, _, got = c.post("/api/settings", body)
                    reply = json.loads(got)
                    self.assertEqual(status, 200)
                    self.assertFalse(reply["ok"])
                    if text.endswith("*"):
                        self.assertTrue(reply["error"].startswith(text[:-1]), reply)
                    else:
                        self.assertEqual(reply["error"], text)
                    # A refused request changes nothing, in memory or on disk.
                    self.assertFalse(c.json("GET", "/api/settings")["strictUnlisted"])
                    with open(ql.settings_path(), "rb") as f:
                        self.assertEqual(f.read(), before_file)

            # Text form: trimmed, once each, in order; a listed address keeps its time and label.
            self.assertEqual(c.post("/api/settings", {"adminIPs": [
                " 203.0.113.9 ", "198.51.100.1", "203.0.113.9", ""], "strictUnlisted": True})[2], OK)
            got = c.json("GET", "/api/settings")
            self.assertTrue(got["strictUnlisted"])
            self.assertEqual([e["ip"] for e in got["adminIPs"]], ["203.0.113.9", "198.51.100.1"])
            self.assertEqual(got["adminIPs"][1], settings["adminIPs"][0])
            self.assertRegex(got["adminIPs"][0]["addedAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            # Object form; null changes nothing but rewrites the file.
            self.assertEqual(c.post("/api/settings", {"trustedProxies": [
                {"ip": "127.0.0.1", "addedAt": "1999-01-01T00:00:00Z", "location": "ignored"}]})[2],
                OK)
            tp = c.json("GET", "/api/settings")["trustedProxies"]
            self.assertEqual(len(tp), 1)
            self.assertNotEqual(tp[0].get("addedAt"), "1999-01-01T00:00:00Z")
            self.assertNotIn("location", tp[0])
            self.assertEqual(c.post("/api/settings", {"adminIPs": None})[2], OK)
            self.assertEqual(c.post("/api/settings", {"adminIPs": [], "strictUnlisted": False})[2],
                             OK)
            got = c.json("GET", "/api/settings")
            self.assertEqual((got["adminIPs"], got["strictUnlisted"]), (None, False))
            with open(ql.settings_path()) as f:
                on_disk = json.load(f)
            self.assertEqual(on_disk.get("adminIPs") or [], [])
            self.assertEqual(on_disk["trustedProxies"][0]["ip"], "127.0.0.1")


class Editing(unittest.TestCase):
    def test_replies(self):
        policy = {"proxies": {"web": {"ips": ["203.0.113.7"], "ipWhitelist": True,
                                      "token": "w" * 48, "allowedCountries": ["DE"],
                                      "geoRestrict": True},
                              "plain": {"ipWhitelist": True}}}
        with FakeGeo() as geo:
            geo.answer("203.0.113.20", "DE")
            geo.answer("203.0.113.21", "FR")
            with Quaylock(env=geo.env(), policy=policy) as ql:
                c = ConsoleClient(ql)
                cases = [
                    ("/api/rule/add", b"{", err("Invalid JSON")),
                    ("/api/rule/add", {"name": "  "}, err("Proxy name is required")),
                    ("/api/rule/add", {"name": "web"}, err("Proxy already exists")),
                    ("/api/rule/add", {"name": "x", "geoRestrict": True, "allowedCountries": ["DEU"]},
                     err("Invalid country codes")),
                    ("/api/rule/add", {"name": "x", "ips": ["203.0.113.21"], "allowedCountries": ["de"]},
                     err("this whitelist only accepts IPs located in allowed countries; "
                         "your IP resolves to FR")),
                    ("/api/rule/add", {"name": "x", "ips": ["10.0.0.0/8"], "allowedCountries": ["DE"]},
                     err("cannot verify country for CIDR; use host IPs only when country "
                         "allowlist is set, or clear countries")),
                    ("/api/ip/add", {"name": "web"}, err("name and ip required")),
                    ("/api/ip/add", {"name": "web", "ip": "1.2.3"}, err("invalid IP or CIDR")),
                    ("/api/ip/add", {"name": "nope", "ip": "203.0.113.20"}, err("Unknown proxy")),
                    ("/api/ip/add", {"name": "web", "ip": "203.0.113.21"},
                     err("this whitelist only accepts IPs located in allowed countries; "
                         "your IP resolves to FR")),
                    ("/api/ip/add", {"name": "web", "ip": "203.0.113.7"}, OK),
                    ("/api/ip/add", {"name": " web ", "ip": " 203.0.113.20 "}, OK),
                    ("/api/ip/add", {"name": "plain", "ip": "10.0.0.0/8"}, OK),
                    ("/api/ip/remove", {"name": "nope", "ip": "1.2.3.4"}, err("Unknown proxy")),
                    ("/api/ip/remove", {"name": "web", "ip": "203.0.113.7/32"}, OK),
                    ("/api/ip/remove", {"name": "web", "ip": ""}, OK),
                    ("/api/ip/remove", {"name": "web", "ip": "203.0.113.7"}, OK),
                    ("/api/token/rotate", {"name": "nope"}, err("Unknown proxy")),
                    ("/api/rule/remove", {"name": ""}, OK),
                    ("/api/rule/remove", {"name": "nope"}, OK),
                ]
                for path, body, want in cases:
                    with self.subTest(path=path, body=body):
                        self.assertEqual(c.post(path, body)[::2], (200, want))
                rules = rules_of(c)
                self.assertEqual([e["ip"] for e in rules["web"]["ips"]], ["203.0.113.20"])
                self.assertEqual(rules["web"]["ips"][0]["location"], "Town, Region, DEland")
                self.assertEqual(rules["plain"]["ips"], [{"ip": "10.0.0.0/8",
                                                          "addedAt": rules["plain"]["ips"][0]["addedAt"]}])
                self.assertNotIn("x", rules)

                # rule/add: switches, token, trimmed duplicates, the first switch key wins.
                r = c.json("POST", "/api/rule/add", {"name": " new ", "ips": ["203.0.113.20",
                           " 203.0.113.20 "], "allowedCountries": ["de"],
                           "ipWhitelist": False, "restrictedAccess": True})
                self.assertEqual(r, {"ok": True, "token": ""})
                r = c.json("POST", "/api/rule/add", {"name": "scoped", "restrictedAccess": True})
                self.assertRegex(r["token"], r"^[0-9a-f]{48}$")
                scoped_token = r["token"]
                r = c.json("POST", "/api/rule/add", {"name": "opened", "geoRestrict": None,
                                                     "allowedCountries": ["xyz"]})
                self.assertEqual(r, {"ok": True, "token": ""})
                r = c.json("POST", "/api/rule/add", {"name": "caddied", "caddyAuth": True})
                self.assertEqual(r, {"ok": True, "token": ""})
                rules = rules_of(c)
                self.assertEqual((rules["caddied"]["caddyAuth"], rules["new"]["caddyAuth"]),
                                 (True, False))
                self.assertEqual((rules["new"]["ipWhitelist"], rules["new"]["geoRestrict"],
                                  rules["new"]["allowedCountries"], len(rules["new"]["ips"])),
                                 (False, True, ["DE"], 1))
                self.assertEqual(rules["scoped"]["token"], scoped_token)
                self.assertFalse(rules["opened"]["geoRestrict"] or rules["opened"]["ipWhitelist"])
                self.assertTrue(policy_file(ql)["opened"]["openAccess"])

                old = rules["web"]["token"]
                r = c.json("POST", "/api/token/rotate", {"name": "web"})
                self.assertNotEqual(r["token"], old)
                self.assertEqual(policy_file(ql)["web"]["token"], r["token"])
                self.assertEqual(c.post("/api/rule/remove", {"name": "web"})[2], OK)
                self.assertNotIn("web", policy_file(ql))
                self.assertEqual(c.post("/api/rule/add", {"name": "plain"})[2],
                                 err("Proxy already exists"))

    def test_failed_save_changes_nothing(self):
        with Quaylock(env={"GEO_DISABLE": "1"},
                      policy={"proxies": {"web": {"ipWhitelist": True}}}) as ql:
            c = ConsoleClient(ql)
            # A directory where the save's temporary file goes makes every save fail.
            os.mkdir(ql.policy_path() + ".tmp")
            status, _, body = c.post("/api/ip/add", {"name": "web", "ip": "203.0.113.5"})
            error = json.loads(body)["error"]
            self.assertTrue(error.startswith("open ") and error.endswith(": file exists"), error)
            self.assertIn("proxy_ip_whitelist.json", error)
            for path, body in (("/api/rule/add", {"name": "two"}),
                               ("/api/rule/caddy-auth", {"name": "web", "enabled": True})):
                self.assertEqual(c.post(path, body)[2], err(error))
            # None of them is in force: what is listed is what the file holds.
            rules = rules_of(c)
            self.assertFalse(rules["web"]["ips"])
            self.assertFalse(rules["web"]["caddyAuth"])
            self.assertNotIn("two", rules)
            self.assertEqual(set(rules), set(policy_file(ql)))
            # Settings and countries refused on a failed save change nothing.
            shutil.rmtree(ql.policy_path() + ".tmp")
            os.mkdir(ql.settings_path() + ".tmp")
            status, _, body = c.post("/api/settings", {"strictUnlisted": True})
            self.assertIn("file exists", json.loads(body)["error"])
            self.assertFalse(c.json("GET", "/api/settings")["strictUnlisted"])
            os.mkdir(ql.policy_path() + ".tmp")
            c.post("/api/rule/countries", {"name": "web", "countries": ["de"]})
            self.assertNotIn("allowedCountries", rules_of(c)["web"])
            shutil.rmtree(ql.policy_path() + ".tmp")
            self.assertEqual(c.post("/api/rule/add", {"name": "two"})[2][:19], b'{"ok":true,"token":')
            self.assertIn("two", policy_file(ql))


class Switches(unittest.TestCase):
    def test_switches_and_countries(self):
        policy = {"proxies": {
            "web": {"ips": ["203.0.113.20"], "ipWhitelist": True, "token": "w" * 48},
            "net": {"ips": ["10.0.0.0/8"], "ipWhitelist": True, "token": "n" * 48},
            "off": {"ips": ["10.0.0.0/8"], "openAccess": True}}}
        with FakeGeo() as geo:
            geo.answer("203.0.113.20", "DE")
            with Quaylock(env=geo.env(), policy=policy) as ql:
                c = ConsoleClient(ql)
                for path in ("/api/rule/restricted", "/api/rule/ip-whitelist",
                             "/api/rule/geo-restrict", "/api/rule/caddy-auth",
                             "/api/rule/countries"):
                    with self.subTest(path=path):
                        self.assertEqual(c.get(path)[::2], (405, b"method not allowed\n"))
                        self.assertEqual(c.post(path, b"[1")[2], err("Invalid JSON"))
                        self.assertEqual(c.post(path, {"name": " "})[2], err("name required"))
                        self.assertEqual(c.post(path, {"name": "nope"})[2], err("Unknown proxy"))

                def rule(name):
                    return rules_of(c)[name]

                self.assertEqual(c.post("/api/rule/ip-whitelist", {"name": "web", "enabled": True})[2], OK)
                self.assertEqual(rule("web")["token"], "w" * 48)
                self.assertEqual(c.post("/api/rule/caddy-auth", {"name": "off", "enabled": True})[2], OK)
                self.assertEqual(policy_file(ql)["off"]["openAccess"], True)
                self.assertEqual(c.post("/api/rule/geo-restrict", {"name": "off", "enabled": True})[2], OK)
                r = rule("off")
                self.assertEqual((r["geoRestrict"], "allowedCountries" in r), (True, False))

                # Countries: normalised; a network of an allowlisted rule refuses, leaving it as it was.
                self.assertEqual(c.post("/api/rule/countries",
                                        {"name": "web", "countries": [" de", "DE", "fr", "deu"]})[2], OK)
                r = rule("web")
                self.assertEqual((r["allowedCountries"], r["geoRestrict"]), (["DE", "FR"], True))
                self.assertEqual(c.post("/api/rule/countries", {"name": "web", "countries": ["fr"]})[2],
                                 err("Cannot apply countries: this whitelist only accepts IPs located "
                                     "in allowed countries; your IP resolves to DE"))
                self.assertEqual(rule("web")["allowedCountries"], ["DE", "FR"])
                before = rule("net")
                self.assertEqual(c.post("/api/rule/countries", {"name": "net", "countries": ["DE"]})[2],
                                 err("Cannot apply countries: cannot verify country for CIDR; use host "
                                     "IPs only when country allowlist is set, or clear countries"))
                self.assertEqual(rule("net"), before)
                self.assertFalse(policy_file(ql)["net"].get("geoRestrict", False))
                self.assertEqual(c.post("/api/rule/countries", {"name": "off", "countries": ["DE"]})[2], OK)
                self.assertEqual(c.post("/api/rule/countries", {"name": "web", "countries": []})[2], OK)
                r = rule("web")
                self.assertEqual(("allowedCountries" in r, r["geoRestrict"]), (False, True))

                # Allowlist off removes token and addresses; on again gives a new token.
                self.assertEqual(c.post("/api/rule/ip-whitelist", {"name": "web"})[2], OK)
                r = rule("web")
                self.assertEqual((r["ips"], "token" in r, r["ipWhitelist"]), (None, False, False))
                self.assertEqual(c.post("/api/rule/restricted",
                                        {"name": "web", "restrictedAccess": True})[2], OK)
                self.assertRegex(rule("web")["token"], r"^[0-9a-f]{48}$")
                self.assertNotEqual(rule("web")["token"], "w" * 48)
                self.assertEqual(c.post("/api/rule/geo-restrict", {"name": "off", "enabled": False})[2], OK)
                r = rule("off")
                # The countries stay, not enforced, for when it is on again.
                self.assertEqual((r["geoRestrict"], r["allowedCountries"]), (False, ["DE"]))
                self.assertTrue(policy_file(ql)["off"]["openAccess"])
                self.assertFalse(decide(ql, "off", "203.0.113.99:1")["reject"])
                self.assertEqual(c.post("/api/rule/geo-restrict", {"name": "off", "enabled": True})[2], OK)
                self.assertEqual((rule("off")["geoRestrict"], rule("off")["allowedCountries"]),
                                 (True, ["DE"]))


class CrossOrigin(unittest.TestCase):
    def test_browser_writes_from_other_sites_are_refused(self):
        with Quaylock(env={"GEO_DISABLE": "1"}) as ql:
            c = ConsoleClient(ql)
            refused = err("cross-origin request refused")
            for headers in ({"Origin": "https://evil.example"}, {"Sec-Fetch-Site": "cross-site"}):
                for path, body in (("/api/rule/add", {"name": "x"}),
                                   ("/api/settings", {"strictUnlisted": True}),
                                   ("/api/login", {}), ("/api/logout", None)):
                    with self.subTest(headers=headers, path=path):
                        status, _, got = c.post(path, body, headers=headers)
                        self.assertEqual((status, got), (403, refused))
            self.assertEqual(rules_of(c), {})
            self.assertFalse(os.path.exists(ql.policy_path()))
            self.assertFalse(c.json("GET", "/api/settings")["strictUnlisted"])
            same = {"Origin": "http://127.0.0.1:%d" % ql.port, "Sec-Fetch-Site": "same-origin"}
            self.assertEqual(c.post("/api/rule/add", {"name": "x"}, headers=same)[2],
                             b'{"ok":true,"token":""}\n')
            self.assertEqual(c.post("/api/rule/add", {"name": "y"})[2], b'{"ok":true,"token":""}\n')
            self.assertEqual(sorted(rules_of(c)), ["x", "y"])


if __name__ == "__main__":
    unittest.main()
