"""GET /api/status through the real binary: the health banner's problems (a
hand edit that cannot be used, failing geolocation lookups) come and go with
their causes, tell no secret, and the geolocation source is named as the
console shows it."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import ConsoleClient, FakeGeo, Quaylock, decide, signed_in

PASSWORD = "status-Pass-4"
TOKEN = "c3" * 24
ENV = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": PASSWORD}
ALLOWED = {"reject": False, "unchange": True}
NOT_LISTED = {"reject": True, "reject_reason": "source IP not whitelisted"}
MAKE_MMDB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "geo",
                         "make_test_mmdb.pl")


def policy_with(ips):
    return {"proxies": {"web": {"ips": ips, "ipWhitelist": True, "token": TOKEN},
                        "geo": {"geoRestrict": True, "allowedCountries": ["DE"]}}}


def status_of(client):
    status, headers, data = client.get("/api/status")
    assert status == 200, (status, data)
    assert headers["content-type"] == "application/json", headers
    return data


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def make_mmdb(path, build_epoch):
    fixture = {"build_epoch": build_epoch, "database_type": "Quaylock-Test-Country",
               "networks": {"203.0.113.0/24": {"country": {"iso_code": "DE"}}}}
    with open(path + ".json", "w") as f:
        json.dump(fixture, f)
    subprocess.run(["perl", MAKE_MMDB, path, path + ".json"], check=True)
    os.remove(path + ".json")


class Problems(unittest.TestCase):
    def test_bad_hand_edit_shows_until_mended_and_the_old_policy_holds(self):
        with Quaylock(env=ENV, policy=policy_with(["203.0.113.7"])) as ql:
            healthy = (b'{"geolocation":{"host":"127.0.0.1:9","source":"service"},"ok":true,'
                       b'"problems":[]}\n')
            anonymous = ConsoleClient(ql)
            status, _, _ = anonymous.get("/api/status")
            self.assertEqual(status, 401)
            admin = signed_in(ql, {"username": "admin", "password": PASSWORD})
            holder = signed_in(ql, {"token": TOKEN})
            for who in (admin, holder):
                self.assertEqual(status_of(who), healthy)
            # Reads only: every other method is refused.
            for method in ("POST", "PUT", "DELETE"):
                with self.subTest(method=method):
                    status, headers, data = admin.call(method, "/api/status")
                    self.assertEqual((status, data), (405, b"method not allowed\n"))

            # The token left unquoted by a hand edit: a syntax error at it.
            bad = '{"proxies": {"web": {"ips": ["203.0.113.9"], "token": %s}}}' % TOKEN
            write(ql.policy_path(), bad)
            ql.wait_log(lambda l: l.startswith("not reloaded"))
            broken = json.dumps({
                "geolocation": {"host": "127.0.0.1:9", "source": "service"}, "ok": False,
                "problems": [{"kind": "policy", "message":
                              "policy file %s could not be used (invalid character at offset "
                              "54 (syntax error)); the last good policy stays in force"
                              % ql.policy_path()}]},
                separators=(",", ":")).encode() + b"\n"
            for who in (admin, holder):
                body = status_of(who)
                self.assertEqual(body, broken)
                self.assertNotIn(TOKEN[:8].encode(), body)
            self.assertEqual(decide(ql, "web", "203.0.113.7:1"), ALLOWED)
            self.assertEqual(decide(ql, "web", "203.0.113.9:1"), NOT_LISTED)

            # A settings file of the wrong shape joins it.
            write(ql.settings_path(), '{"strictUnlisted": "yes"}')
            ql.wait_log(lambda l: l.startswith("not reloaded") and ql.settings_path() in l)
            problems = json.loads(status_of(admin))["problems"]
            self.assertEqual(problems[1:], [{"kind": "settings", "message":
                             "settings file %s could not be used (json: cannot unmarshal string "
                             "into field strictUnlisted of type bool); the last good settings "
                             "stay in force" % ql.settings_path()}])

            # Mended: healthy again, and the mended policy in force.
            write(ql.policy_path(), json.dumps(policy_with(["203.0.113.9"])))
            write(ql.settings_path(), '{"strictUnlisted": false}')
            ql.wait_log(lambda l: l == "reloaded " + ql.policy_path())
            ql.wait_log(lambda l: l == "reloaded " + ql.settings_path())
            self.assertEqual(status_of(admin), healthy)
            self.assertEqual(decide(ql, "web", "203.0.113.9:1"), ALLOWED)

    def test_failing_lookups_show_with_their_cause_and_never_the_address(self):
        with FakeGeo() as geo, Quaylock(env={**ENV, **geo.env()},
                                        policy=policy_with([])) as ql:
            admin = signed_in(ql, {"username": "admin", "password": PASSWORD})
            service = {"host": "127.0.0.1:%d" % geo.port, "source": "service"}
            self.assertEqual(json.loads(status_of(admin)),
                             {"geolocation": service, "ok": True, "problems": []})
            geo.answer("203.0.113.7", "DE")
            self.assertEqual(decide(ql, "geo", "203.0.113.7:1"), ALLOWED)
            self.assertTrue(json.loads(status_of(admin))["ok"])

            failures = [("203.0.113.21", "once"), ("203.0.113.22", "2 times")]
            for ip, times in failures:
                with self.subTest(ip=ip):
                    geo.answer(ip, "DE", status=503)
                    self.assertTrue(decide(ql, "geo", ip + ":1")["reject"])
                    body = status_of(admin)
                    self.assertEqual(json.loads(body), {
                        "geolocation": service, "ok": False, "problems": [
                            {"kind": "geolocation",
                             "message": "geolocation lookups failed %s in the last 5 minutes "
                                        "(last: status 503)" % times}]})
                    self.assertNotIn(b"203.0.113.2", body)


class Source(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quaylock-status-")
        self.db = os.path.join(self.tmp, "GeoLite2-Country.mmdb")
        make_mmdb(self.db, 1793577600)  # 2026-11-02

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_each_source_is_named_without_directory_or_credentials(self):
        cases = [
            ({"GEO_API_URL": "https://user:s3cret@127.0.0.1:8443/v1/?key=k3y"},
             {"host": "127.0.0.1:8443", "source": "service"}),
            ({"GEO_API_URL": "https://[::1]/"}, {"host": "[::1]", "source": "service"}),
            ({"GEO_DISABLE": "1"}, {"source": "off"}),
            ({"GEO_DB": self.db, "GEO_DISABLE": "1"}, {"source": "off"}),
            ({"GEO_DB": self.db}, {"built": "2026-11-02", "file": "GeoLite2-Country.mmdb",
                                   "source": "database"}),
        ]
        for env, geolocation in cases:
            with self.subTest(env=env), Quaylock(env=env) as ql:
                body = ConsoleClient(ql).json("GET", "/api/status")
                self.assertEqual(body, {"geolocation": geolocation, "ok": True, "problems": []})
                for secret in ("s3cret", "k3y", "/v1", self.tmp):
                    self.assertNotIn(secret, json.dumps(body))

    def test_a_database_swapped_by_sighup_shows_its_own_build_date(self):
        with Quaylock(env={"GEO_DB": self.db}, policy=policy_with([])) as ql:
            c = ConsoleClient(ql)
            self.assertEqual(c.json("GET", "/api/status")["geolocation"]["built"], "2026-11-02")
            make_mmdb(self.db, 1800000000)  # 2027-01-15
            ql.signal(signal.SIGHUP)
            ql.wait_log(lambda l: l.startswith("Geolocation database reloaded: " + self.db))
            self.assertEqual(c.json("GET", "/api/status"), {
                "geolocation": {"built": "2027-01-15", "file": "GeoLite2-Country.mmdb",
                                "source": "database"}, "ok": True, "problems": []})

            # An address the database does not hold is a failed lookup too.
            self.assertTrue(decide(ql, "geo", "198.51.100.1:1")["reject"])
            self.assertEqual(c.json("GET", "/api/status")["problems"], [
                {"kind": "geolocation", "message": "geolocation lookups failed once in the last "
                                                   "5 minutes (last: database)"}])


if __name__ == "__main__":
    unittest.main()
