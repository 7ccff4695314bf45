"""Country rules answered from a local geolocation database (GEO_DB) through
the real binary, with the fake online service watching that nothing is asked."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import ConsoleClient, FakeGeo, Quaylock, decide

MAKE_MMDB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "geo",
                         "make_test_mmdb.pl")
ALLOW = {"reject": False, "unchange": True}
RESOLVES = "this whitelist only accepts IPs located in allowed countries; your IP resolves to "

CITY = {"database_type": "Quaylock-Test-City", "networks": {
    "203.0.113.0/25": {"country": {"iso_code": "DE", "names": {"en": "Germany"}},
                       "city": {"names": {"en": "Berlin"}},
                       "subdivisions": [{"names": {"en": "Land Berlin"}}]},
    "203.0.113.128/25": {"country": {"iso_code": "FR", "names": {"en": "France"}}},
    "2001:db8:5::/48": {"country": {"iso_code": "DE", "names": {"en": "Germany"}}},
    "198.51.100.0/24": {"registered_country": {"iso_code": "US",
                                               "names": {"en": "United States"}}},
}}


def make_mmdb(path, fixture):
    with open(path + ".json", "w") as f:
        json.dump(fixture, f)
    subprocess.run(["perl", MAKE_MMDB, path, path + ".json"], check=True)
    os.remove(path + ".json")


def replace_file(path, data):
    """Puts new contents in place by rename, as a database is updated."""
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.rename(path + ".new", path)


def rules_of(client):
    return {r["proxyName"]: r for r in client.json("GET", "/api/list")["rules"]}


class LocalDatabase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quaylock-geodb-")
        self.db = os.path.join(self.tmp, "city.mmdb")
        make_mmdb(self.db, CITY)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_country_rules_labels_and_no_outside_request(self):
        policy = {"proxies": {
            "geo": {"geoRestrict": True, "allowedCountries": ["DE"], "caddyAuth": True},
            "web": {"ips": [{"ip": "198.51.100.9"}], "ipWhitelist": True,
                    "allowedCountries": ["DE", "US"]}}}
        with FakeGeo() as geo, Quaylock(env={**geo.env(), "GEO_DB": self.db}, policy=policy,
                                        settings={"trustedProxies": ["127.0.0.1"]}) as ql:
            self.assertIn("Geolocation: local database %s (Quaylock-Test-City, built " % self.db,
                          "\n".join(ql.log_lines()))
            not_found = "geo check failed: IP 192.0.2.1 not found in city.mmdb"
            cases = [
                ("203.0.113.7", None),
                ("[2001:db8:5::1]", None),
                ("203.0.113.200", RESOLVES + "FR"),
                ("198.51.100.1", RESOLVES + "US"),
                ("192.0.2.1", not_found),
                # Not cached: the same answer again, not "cached lookup failed".
                ("192.0.2.1", not_found),
            ]
            for addr, reason in cases:
                with self.subTest(addr=addr):
                    got = decide(ql, "geo", addr + ":1")
                    self.assertEqual(got, ALLOW if reason is None else
                                     {"reject": True, "reject_reason": reason})
                    if reason is None:
                        continue
                    ip = addr.strip("[]")
                    status, _, body = ql.request("GET", "/api/auth/check?proxy=geo&format=json",
                                                 headers={"X-Real-IP": ip})
                    self.assertEqual((status, json.loads(body)),
                                     (403, {"ok": False, "error": reason}))
                    status, _, page = ql.request("GET", "/api/auth/check?proxy=geo",
                                                 headers={"X-Real-IP": ip})
                    title = page.split(b"<title>")[1].split(b"</title>")[0].decode()
                    self.assertEqual((status, title), (403, "Verification failed"
                                     if reason.startswith("geo check failed") else
                                     "Location restricted"))

            c = ConsoleClient(ql)
            err = lambda text: {"ok": False, "error": text}
            adds = [
                ("203.0.113.8", {"ok": True}),
                ("203.0.113.130", err(RESOLVES + "FR")),
                ("192.0.2.5", err("geo check failed: IP 192.0.2.5 not found in city.mmdb")),
            ]
            for ip, want in adds:
                with self.subTest(add=ip):
                    self.assertEqual(c.json("POST", "/api/ip/add", {"name": "web", "ip": ip}),
                                     want)
            labels = {e["ip"]: e.get("location") for e in rules_of(c)["web"]["ips"]}
            self.assertEqual(labels, {"198.51.100.9": "United States",
                                      "203.0.113.8": "Berlin, Land Berlin, Germany"})
            self.assertEqual(geo.lookups("*"), 0)

    def test_geo_disable_wins(self):
        policy = {"proxies": {"geo": {"geoRestrict": True, "allowedCountries": ["DE"]}}}
        with Quaylock(env={"GEO_DB": self.db, "GEO_DISABLE": "1"}, policy=policy) as ql:
            self.assertEqual(decide(ql, "geo", "203.0.113.200:1"), ALLOW)
            self.assertIn(", turned off by GEO_DISABLE=1", "\n".join(ql.log_lines()))

    def test_sighup_swaps_the_database_while_checks_run(self):
        policy = {"proxies": {"geo": {"geoRestrict": True, "allowedCountries": ["DE"]}}}
        with Quaylock(env={"GEO_DB": self.db}, policy=policy) as ql:
            self.assertEqual(decide(ql, "geo", "203.0.113.7:1"), ALLOW)
            seen, stop = [], threading.Event()

            def check():
                while not stop.is_set():
                    seen.append(decide(ql, "geo", "203.0.113.7:1"))

            threads = [threading.Thread(target=check) for _ in range(3)]
            for t in threads:
                t.start()
            try:
                moved = json.loads(json.dumps(CITY))
                moved["networks"]["203.0.113.0/25"]["country"] = {"iso_code": "NL"}
                make_mmdb(self.db, moved)
                ql.proc.send_signal(signal.SIGHUP)
                self.wait_for_log(ql, "Geolocation database reloaded: " + self.db)
                time.sleep(0.2)
            finally:
                stop.set()
                for t in threads:
                    t.join()
            refused = {"reject": True, "reject_reason": RESOLVES + "NL"}
            self.assertTrue(all(r in (ALLOW, refused) for r in seen), seen)
            self.assertEqual(decide(ql, "geo", "203.0.113.7:1"), refused)

            # A bad file is logged; the one in use stays, and so does the process.
            replace_file(self.db, b"\0" * 4096)
            ql.proc.send_signal(signal.SIGHUP)
            self.wait_for_log(ql, "Geolocation database not reloaded, the previous one stays "
                                  "in use: " + self.db + ": not a valid MaxMind DB file")
            self.assertEqual(decide(ql, "geo", "203.0.113.7:1"), refused)
            self.assertIsNone(ql.proc.poll())

    def wait_for_log(self, ql, text):
        deadline = time.time() + 30
        while time.time() < deadline:
            if any(text in line for line in ql.log_lines()):
                return
            time.sleep(0.05)
        self.fail("no log line %r in:\n%s" % (text, ql.log()))

    def test_unusable_database_stops_the_start(self):
        bad = os.path.join(self.tmp, "bad.mmdb")
        with open(bad, "wb") as f:
            f.write(b"\xab" * 10000)
        missing = os.path.join(self.tmp, "missing.mmdb")
        cases = [
            (missing, "geolocation database (GEO_DB) %s: No such file or directory" % missing),
            (bad, "geolocation database (GEO_DB) %s: not a valid MaxMind DB file (" % bad),
            (self.tmp, "geolocation database (GEO_DB) %s: not a regular file" % self.tmp),
        ]
        for path, want in cases:
            with self.subTest(path=path), Quaylock(env={"GEO_DB": path}, wait=False) as ql:
                self.assertEqual(ql.proc.wait(timeout=60), 1)
                lines = ql.log_lines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(want), lines)


if __name__ == "__main__":
    unittest.main()
