"""Explaining a decision through the real binary: /api/explain in the
console API, and `quaylock check` without a running service."""
import json
import os
import subprocess
import tempfile
import unittest

from harness import BIN, ConsoleClient, Quaylock
from test_geodb import make_mmdb

TOKEN = "c" * 48
POLICY = {"proxies": {
    "web": {"ips": ["203.0.113.0/24"], "allowedCountries": ["DE"], "ipWhitelist": True,
            "geoRestrict": True, "caddyAuth": True, "token": TOKEN},
    "other": {"ips": ["198.51.100.7"], "ipWhitelist": True},
}}
SETTINGS = {"strictUnlisted": True, "adminIPs": ["192.0.2.1"], "trustedProxies": ["127.0.0.1"]}


def stages(reply):
    return [(s["stage"], s["result"]) for s in reply["stages"]]


class Explain(unittest.TestCase):
    def test_every_stage_through_the_api(self):
        with Quaylock(policy=POLICY, settings=SETTINGS) as ql:
            c = ConsoleClient(ql)
            cases = [
                # query, allowed, code, the stages (name, result) expected in order
                ("proxy=web&ip=203.0.113.9&country=de", True, "country_allowed", [
                    ("admin addresses", "no match"),
                    ("rule", "IP allowlist on, Geo Restrict on, Check in Caddy on"),
                    ("allowlist", "matches 203.0.113.0/24"),
                    ("countries", "DE"),
                    ("country", "DE, from the request")]),
                ("proxy=web&ip=203.0.113.9&country=FR", False, "country_refused", None),
                ("proxy=web&ip=10.0.0.1", False, "not_listed", [
                    ("admin addresses", "no match"),
                    ("rule", "IP allowlist on, Geo Restrict on, Check in Caddy on"),
                    ("allowlist", "no match among 1 entry")]),
                ("proxy=gone&ip=10.0.0.1", False, "strict_unlisted", [
                    ("admin addresses", "no match"),
                    ("rule", "none for this proxy; strict mode on")]),
                ("proxy=other&ip=192.0.2.1", True, "admin_address", [
                    ("admin addresses", "matches 192.0.2.1")]),
                ("proxy=other&ip=127.0.0.1&endpoint=auth", True, "caddy_auth_off", None),
                # A trusted proxy passes on frp, but not the forward-auth check itself.
                ("proxy=web&ip=127.0.0.1", True, "trusted_proxy", [
                    ("admin addresses", "no match"),
                    ("rule", "IP allowlist on, Geo Restrict on, Check in Caddy on"),
                    ("trusted proxies", "matches 127.0.0.1: judged by the forward-auth check")]),
                ("proxy=web&ip=127.0.0.1&endpoint=auth", False, "not_listed", [
                    ("client address", "127.0.0.1 from X-Real-IP, as the forward-auth check reads "
                     "it (then CF-Connecting-IP, True-Client-IP, X-Forwarded-For); believed only "
                     "from a trusted proxy"),
                    ("peer", "127.0.0.1 is a trusted proxy: its headers are believed"),
                    ("admin addresses", "no match"),
                    ("rule", "IP allowlist on, Geo Restrict on, Check in Caddy on"),
                    ("trusted proxies", "matches 127.0.0.1: not let through by the forward-auth "
                     "check itself, judged like any other client"),
                    ("allowlist", "no match among 1 entry")]),
                ("proxy=web&ip=203.0.113.9&country=DE&endpoint=auth&peer=10.9.9.9", False,
                 "untrusted_peer", None),
            ]
            for query, allowed, code, want in cases:
                with self.subTest(query=query):
                    got = c.json("GET", "/api/explain?" + query)
                    self.assertEqual((got["ok"], got["allowed"], got["code"]),
                                     (True, allowed, code), got)
                    if want is not None:
                        self.assertEqual(stages(got), want)
            auth = c.json("GET", "/api/explain?proxy=web&ip=203.0.113.9&country=DE&endpoint=auth")
            self.assertEqual(auth["code"], "country_allowed")
            self.assertEqual(stages(auth)[0][0], "client address")
            self.assertIn("X-Real-IP", stages(auth)[0][1])
            self.assertEqual(stages(auth)[1],
                             ("peer", "127.0.0.1 is a trusted proxy: its headers are believed"))
            refused = c.json("GET", "/api/explain?proxy=web&ip=10.0.0.1")
            self.assertEqual(refused["reason"], "source IP not whitelisted")
            for query, error in (("ip=1.2.3.4", "proxy required"),
                                 ("proxy=web&ip=banana", "ip must be an address"),
                                 ("proxy=web&ip=1.2.3.4&country=DEU",
                                  "country must be a two-letter code"),
                                 ("proxy=web&ip=1.2.3.4&endpoint=http",
                                  "endpoint must be frp or auth")):
                with self.subTest(query=query):
                    self.assertEqual(c.json("GET", "/api/explain?" + query),
                                     {"error": error, "ok": False})
            self.assertEqual(c.post("/api/explain?proxy=web&ip=1.2.3.4")[0], 405)

    def test_forward_auth_without_a_trusted_proxy_to_ask_from(self):
        with Quaylock(policy=POLICY) as ql:
            got = ConsoleClient(ql).json(
                "GET", "/api/explain?proxy=web&ip=203.0.113.9&endpoint=auth")
            self.assertEqual((got["code"], stages(got)[1]),
                             ("untrusted_peer",
                              ("peer", "no trusted proxy is a single address to ask from")))

    def test_sign_in_and_scoped_sessions(self):
        env = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw"}
        with Quaylock(env=env, policy=POLICY, settings=SETTINGS) as ql:
            anonymous = ConsoleClient(ql)
            self.assertEqual(anonymous.get("/api/explain?proxy=web&ip=1.2.3.4")[0], 401)
            scoped = ConsoleClient(ql)
            self.assertEqual(scoped.post("/api/login", {"token": TOKEN})[0], 200)
            own = scoped.json("GET", "/api/explain?proxy=web&ip=10.0.0.1")
            self.assertEqual(own["code"], "not_listed")
            # The global lists only as matched or not: no entry, no trusted proxy's address.
            hidden = "matches an entry (shown to administrators only)"
            for query, code, want in (
                    ("ip=192.0.2.1", "admin_address", [("admin addresses", hidden)]),
                    ("ip=127.0.0.1", "trusted_proxy",
                     [("admin addresses", "no match"),
                      ("rule", "IP allowlist on, Geo Restrict on, Check in Caddy on"),
                      ("trusted proxies", hidden + ": judged by the forward-auth check")]),
                    ("ip=203.0.113.9&country=DE&endpoint=auth", "country_allowed",
                     [("peer", "the peer is a trusted proxy: its headers are believed"),
                      ("admin addresses", "no match"),
                      ("rule", "IP allowlist on, Geo Restrict on, Check in Caddy on"),
                      ("allowlist", "matches 203.0.113.0/24"), ("countries", "DE"),
                      ("country", "DE, from the request")])):
                with self.subTest(query=query):
                    status, _, body = scoped.get("/api/explain?proxy=web&" + query)
                    got = json.loads(body)
                    self.assertEqual((status, got["code"]), (200, code))
                    self.assertEqual([st for st in stages(got) if st[0] != "client address"],
                                     want)
                    if "192.0.2.1" not in query:
                        self.assertNotIn(b"192.0.2.1", body)
                    if "127.0.0.1" not in query:
                        self.assertNotIn(b"127.0.0.1", body)
            for peer in ("127.0.0.1", "10.9.9.9", ""):
                with self.subTest(peer=peer):
                    status, _, body = scoped.get(
                        "/api/explain?proxy=web&ip=203.0.113.9&endpoint=auth&peer=" + peer)
                    self.assertEqual((status, json.loads(body)), (403, {
                        "error": "Administrator session required to explain a check from a "
                                 "given peer", "ok": False}))
            admin = ConsoleClient(ql)
            self.assertEqual(admin.post("/api/login", {"username": "admin", "password": "pw"})[0],
                             200)
            self.assertEqual(stages(admin.json("GET", "/api/explain?proxy=web&ip=192.0.2.1")),
                             [("admin addresses", "matches 192.0.2.1")])
            self.assertEqual(admin.json("GET", "/api/explain?proxy=web&ip=203.0.113.9&country=DE"
                                        "&endpoint=auth&peer=10.9.9.9")["code"], "untrusted_peer")
            status, _, body = scoped.get("/api/explain?proxy=other&ip=10.0.0.1")
            self.assertEqual((status, json.loads(body)), (403, {
                "error": "You can only explain your assigned proxy", "ok": False}))


class Check(unittest.TestCase):
    def run_check(self, data_dir, *args, env=None):
        full = {k: v for k, v in os.environ.items() if k not in ("GEO_DB", "GEO_DISABLE")}
        full.update({"DATA_DIR": data_dir, **(env or {})})
        return subprocess.run([os.path.abspath(BIN), "check", *args], capture_output=True,
                              text=True, env=full, timeout=60, stdin=subprocess.DEVNULL)

    def test_exit_status_and_explanation(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "proxy_ip_whitelist.json"), "w") as f:
                json.dump(POLICY, f)
            with open(os.path.join(d, "ip_whitelist_settings.json"), "w") as f:
                json.dump(SETTINGS, f)
            before = sorted(os.listdir(d))
            allowed = self.run_check(d, "--proxy", "web", "--ip", "203.0.113.9", "--country", "DE")
            self.assertEqual(allowed.returncode, 0, allowed.stderr)
            self.assertEqual(allowed.stdout.splitlines(), [
                "frp check of 203.0.113.9 for proxy web",
                "  admin addresses: no match",
                "  rule: IP allowlist on, Geo Restrict on, Check in Caddy on",
                "  allowlist: matches 203.0.113.0/24",
                "  countries: DE",
                "  country: DE, from the request",
                "allowed (country_allowed)"])
            refused = self.run_check(d, "--proxy", "web", "--ip", "10.0.0.1")
            self.assertEqual(refused.returncode, 1)
            self.assertEqual(refused.stdout.splitlines()[-1],
                             "refused (not_listed): source IP not whitelisted")
            auth = self.run_check(d, "--proxy", "other", "--ip", "10.0.0.1", "--endpoint", "auth")
            self.assertEqual(auth.returncode, 0)
            self.assertEqual(auth.stdout.splitlines()[-1], "allowed (caddy_auth_off)")
            # The country from GEO_DB, else none to be had.
            mmdb = os.path.join(d, "geo.mmdb")
            make_mmdb(mmdb, {"networks": {"203.0.113.0/24": {"country": {"iso_code": "FR"}}}})
            from_db = self.run_check(d, "--proxy", "web", "--ip", "203.0.113.9",
                                     env={"GEO_DB": mmdb})
            self.assertEqual(from_db.returncode, 1, from_db.stderr)
            self.assertIn("  country: FR, from the local database", from_db.stdout)
            os.remove(mmdb)
            none = self.run_check(d, "--proxy", "web", "--ip", "203.0.113.9")
            self.assertEqual(none.returncode, 2)
            self.assertIn("no country: give --country or set GEO_DB", none.stderr)
            for args in (["--proxy", "web"], ["--proxy", "web", "--ip", "x"], ["--bogus", "1"],
                         ["--proxy", "web", "--ip", "1.2.3.4", "--endpoint", "tcp"]):
                with self.subTest(args=args):
                    self.assertEqual(self.run_check(d, *args).returncode, 2)
            self.assertEqual(sorted(os.listdir(d)), before)  # nothing written

    def test_unusable_file_is_an_error(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "proxy_ip_whitelist.json"), "w") as f:
                f.write("{oops")
            got = self.run_check(d, "--proxy", "web", "--ip", "1.2.3.4")
            self.assertEqual(got.returncode, 2)
            self.assertIn("parse " + os.path.join(d, "proxy_ip_whitelist.json"), got.stderr)

    def test_no_rules_files_is_an_error(self):
        policy_file, settings_file = "proxy_ip_whitelist.json", "ip_whitelist_settings.json"
        with tempfile.TemporaryDirectory() as d:
            args = ["--proxy", "web", "--ip", "203.0.113.9", "--country", "DE"]
            for data_dir, etcd in ((os.path.join(d, "typo"), False), (d, False), (d, True)):
                with self.subTest(data_dir=data_dir, etcd=etcd):
                    env = {"ETCD_ENDPOINTS": "http://127.0.0.1:1"} if etcd else {}
                    got = self.run_check(data_dir, *args, env=env)
                    self.assertEqual((got.returncode, got.stdout), (2, ""))
                    line = (f"quaylock check: no rules files in {data_dir}: neither {policy_file} "
                            f"nor {settings_file} is there")
                    if etcd:
                        line += "; check reads DATA_DIR's files, not etcd (ETCD_ENDPOINTS)"
                    self.assertEqual(got.stderr, line + "\n")
            self.assertEqual(os.listdir(d), [])  # nothing made
            # Either file is enough, and etcd does not change that.
            for name, content in ((settings_file, SETTINGS), (policy_file, POLICY)):
                with open(os.path.join(d, name), "w") as f:
                    json.dump(content, f)
                got = self.run_check(d, *args, env={"ETCD_ENDPOINTS": "http://127.0.0.1:1"})
                self.assertNotEqual(got.returncode, 2, got.stderr)
            self.assertEqual(got.stdout.splitlines()[-1], "allowed (country_allowed)")


if __name__ == "__main__":
    unittest.main()
