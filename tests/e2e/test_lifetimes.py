"""Entries that expire and DNS name entries through the real binary: the
self-service lifetime (the rule's, a shorter one asked for, a longer one
clamped), its heartbeat, the cap, the rule's self-service settings, expiring
and DNS name entries added in the console, and DNS names in the settings.

No DNS server answers (DNS_SERVERS points at a closed loopback port), so a
name is listed as never resolved and nothing leaves the machine."""
import calendar
import json
import os
import time
import unittest

from harness import ConsoleClient, Quaylock, compact, err, signed_in

PATH = "/api/public/whitelist"
AUTH = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw", "GEO_DISABLE": "1",
        "DNS_SERVERS": "127.0.0.1:9"}
T_WEB, T_FREE, T_CAP = "w" * 48, "f" * 48, "c" * 48
POLICY = {"proxies": {
    "web": {"ips": [{"ip": "198.51.100.9", "addedAt": "2024-01-02T03:04:05Z"}],
            "ipWhitelist": True, "token": T_WEB, "selfServiceTTL": "8h"},
    "free": {"ipWhitelist": True, "token": T_FREE},
    "capped": {"ips": [{"ip": "198.51.100.1", "addedAt": "2020-01-01T00:00:00Z"}],
               "ipWhitelist": True, "token": T_CAP, "selfServiceMax": 2}}}
HOUR = 3600


def seconds(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def post_public(ql, body):
    status, _, data = ql.request("POST", PATH, body=json.dumps(body).encode())
    reply = json.loads(data)
    # Compact, keys in order ("expiresAt" first when present).
    assert data == compact(reply), data
    return status, reply


def rule_entries(ql, name):
    """The entries of a rule as the policy file holds them, by address."""
    with open(ql.policy_path()) as f:
        return {e["ip"]: e for e in json.load(f)["proxies"][name].get("ips") or []}


def audit_lines(ql):
    with open(os.path.join(ql.data_dir, "audit.log")) as f:
        return [json.loads(line) for line in f if line.strip()]


class Lifetimes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ql = Quaylock(env=AUTH, policy=POLICY).start()
        cls.admin = signed_in(cls.ql, {"username": "admin", "password": "pw"})
        cls.holder = signed_in(cls.ql, {"token": T_WEB})

    @classmethod
    def tearDownClass(cls):
        cls.ql.stop()

    def add_public(self, token, ip, ttl=None):
        """Adds through the public endpoint; answers the reply and the bounds
        of the time it was made in."""
        body = {"token": token, "ip": ip}
        if ttl is not None:
            body["ttl"] = ttl
        before = int(time.time())
        status, reply = post_public(self.ql, body)
        after = int(time.time()) + 1
        self.assertEqual(status, 200, reply)
        return reply, before, after

    def assertExpiresIn(self, reply, before, after, lifetime):
        at = seconds(reply["expiresAt"])
        self.assertTrue(before + lifetime <= at <= after + lifetime, (reply, lifetime))

    def assertUnresolved(self, entry):
        # No server answers: not looked up yet, or failing; never any address.
        resolved = entry["resolved"]
        self.assertEqual(resolved["addresses"], [])
        self.assertIn(resolved["state"], ("pending", "failing"), resolved)

    def test_self_service_lifetime(self):
        # (token, address, ttl asked for, lifetime given; None: never)
        cases = [
            (T_WEB, "203.0.113.1", None, 8 * HOUR),      # the rule's
            (T_WEB, "203.0.113.2", "2h", 2 * HOUR),      # a shorter one wins
            (T_WEB, "203.0.113.3", "30d", 8 * HOUR),     # a longer one is clamped
            (T_WEB, "203.0.113.4", " 1h30m ", 90 * 60),  # trimmed
            (T_FREE, "203.0.113.5", "1h", HOUR),         # the rule has none
            (T_FREE, "203.0.113.6", None, None),         # neither has one
        ]
        for token, ip, ttl, lifetime in cases:
            with self.subTest(ip=ip, ttl=ttl):
                reply, before, after = self.add_public(token, ip, ttl)
                name = "web" if token == T_WEB else "free"
                stored = rule_entries(self.ql, name)[ip]
                self.assertIs(stored.get("selfService"), True)
                if lifetime is None:
                    # Byte for byte the reply of an entry that never expires.
                    self.assertEqual(reply, {"ip": ip, "ok": True, "proxyName": name})
                    self.assertNotIn("expiresAt", stored)
                    continue
                self.assertEqual(set(reply), {"expiresAt", "ip", "ok", "proxyName"})
                self.assertExpiresIn(reply, before, after, lifetime)
                self.assertEqual(seconds(stored["expiresAt"].split(".")[0].rstrip("Z") + "Z"),
                                 seconds(reply["expiresAt"]))

    def test_bad_ttl_is_refused_naming_it(self):
        for ttl in ("soon", "0s", "3651d", "-1h", "8x"):
            with self.subTest(ttl=ttl):
                status, reply = post_public(self.ql, {"token": T_WEB, "ip": "203.0.113.90",
                                                      "ttl": ttl})
                self.assertEqual(status, 400)
                self.assertEqual(reply["ok"], False)
                self.assertIn('ttl: "%s"' % ttl, reply["error"])
        self.assertNotIn("203.0.113.90", rule_entries(self.ql, "web"))

    def test_heartbeat_moves_the_expiry_later_only(self):
        first, before, after = self.add_public(T_WEB, "203.0.113.20", "1h")
        self.assertExpiresIn(first, before, after, HOUR)
        # Again without a ttl: the rule's 8h is later, so it is renewed.
        renewed, before, after = self.add_public(T_WEB, "203.0.113.20")
        self.assertExpiresIn(renewed, before, after, 8 * HOUR)
        # A shorter lifetime never shortens it.
        again, _, _ = self.add_public(T_WEB, "203.0.113.20", "5m")
        self.assertEqual(again["expiresAt"], renewed["expiresAt"])
        self.assertEqual(len([ip for ip in rule_entries(self.ql, "web") if ip == "203.0.113.20"]),
                         1)
        # An entry that never expires stays so.
        permanent, _, _ = self.add_public(T_WEB, "198.51.100.9")
        self.assertEqual(permanent, {"ip": "198.51.100.9", "ok": True, "proxyName": "web"})
        self.assertNotIn("expiresAt", rule_entries(self.ql, "web")["198.51.100.9"])

    def test_renewal_writes_only_past_half_the_lifetime(self):
        self.add_public(T_WEB, "203.0.113.25", "1h")
        # (ttl asked for, whether the policy file is written): 1h and 90m
        # have more than half left, 3h less, and its 3h then more.
        for ttl, writes in (("1h", False), ("90m", False), ("3h", True), ("5h", False)):
            with self.subTest(ttl=ttl):
                with open(self.ql.policy_path(), "rb") as f:
                    before_bytes = f.read()
                stored = rule_entries(self.ql, "web")["203.0.113.25"]["expiresAt"]
                reply, before, after = self.add_public(T_WEB, "203.0.113.25", ttl)
                with open(self.ql.policy_path(), "rb") as f:
                    after_bytes = f.read()
                if writes:
                    self.assertNotEqual(after_bytes, before_bytes)
                    self.assertExpiresIn(reply, before, after, 3 * HOUR)
                else:
                    self.assertEqual(after_bytes, before_bytes)
                    # The reply names the expiry stored, as before.
                    self.assertEqual(reply["expiresAt"],
                                     stored.split(".")[0].rstrip("Z") + "Z")

    def test_cap_replaces_the_oldest_self_service_entry(self):
        for ip in ("203.0.113.31", "203.0.113.32", "203.0.113.33"):
            self.add_public(T_CAP, ip)
        # The entry added in the console is not counted and never removed.
        self.assertEqual(sorted(rule_entries(self.ql, "capped")),
                         ["198.51.100.1", "203.0.113.32", "203.0.113.33"])
        removals = [a for a in audit_lines(self.ql)
                    if a["action"] == "selfservice.remove" and a["proxy"] == "capped"]
        self.assertEqual([(a["actor"], a["before"], a["after"]) for a in removals],
                         [("self-service:capped", {"ips": ["203.0.113.31"]}, {"ips": []})])

    def test_rule_self_service_settings(self):
        route = "/api/rule/self-service"
        status, _, data = self.admin.post(route, {"proxyName": "free", "selfServiceTTL": "7d",
                                                  "selfServiceMax": 3})
        self.assertEqual((status, data), (200, compact({"ok": True})))
        listed = {r["proxyName"]: r for r in self.admin.json("GET", "/api/list")["rules"]}
        self.assertEqual((listed["free"]["selfServiceTTL"], listed["free"]["selfServiceMax"]),
                         ("7d", 3))
        line = [a for a in audit_lines(self.ql) if a["action"] == "rule.selfservice"][-1]
        self.assertEqual((line["actor"], line["proxy"], line["before"], line["after"]),
                         ("admin", "free", {"selfServiceTTL": "", "selfServiceMax": 0},
                          {"selfServiceTTL": "7d", "selfServiceMax": 3}))
        # Each key alone; the empty text takes the lifetime off.
        self.assertEqual(self.admin.json("POST", route, {"proxyName": "free",
                                                         "selfServiceTTL": ""}), {"ok": True})
        self.assertEqual(self.admin.json("POST", route, {"proxyName": "free",
                                                         "selfServiceMax": 0}), {"ok": True})
        with open(self.ql.policy_path()) as f:
            free = json.load(f)["proxies"]["free"]
        self.assertNotIn("selfServiceTTL", free)
        self.assertNotIn("selfServiceMax", free)

        refusals = [
            ({"proxyName": "free", "selfServiceTTL": "soon"}, 400,
             'selfServiceTTL: "soon" is not a lifetime from 1s to 3650d (like 30m, 8h or 7d; '
             'empty: none)'),
            ({"proxyName": "free", "selfServiceMax": -1}, 400,
             "selfServiceMax: must be a whole number, 0 or more (0 means no cap)"),
            ({"proxyName": "free", "selfServiceMax": "3"}, 400,
             "selfServiceMax: must be a whole number, 0 or more (0 means no cap)"),
            ({"proxyName": "free", "selfServiceMax": 1.5}, 400,
             "selfServiceMax: must be a whole number, 0 or more (0 means no cap)"),
            ({"proxyName": "free"}, 400, "selfServiceTTL and/or selfServiceMax required"),
            ({"proxyName": "nope", "selfServiceMax": 1}, 200, "Unknown proxy"),
            ({"selfServiceMax": 1}, 200, "proxyName required"),
        ]
        for body, want_status, message in refusals:
            with self.subTest(body=body):
                status, _, data = self.admin.post(route, body)
                self.assertEqual((status, data), (want_status, err(message)))
        # Token holders may not, like the other rule-wide switches.
        status, _, data = self.holder.post(route, {"proxyName": "web", "selfServiceMax": 1})
        self.assertEqual((status, json.loads(data)["error"]),
                         (403, "Administrator session required to change self-service settings"))
        self.assertEqual(self.admin.get(route)[0], 405)

    def test_console_add_with_expiry_and_dns_names(self):
        before = int(time.time())
        self.assertEqual(self.admin.json("POST", "/api/ip/add", {
            "name": "free", "ip": "192.0.2.10", "ttl": "1h"}), {"ok": True})
        after = int(time.time()) + 1
        future = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 2 * 86400))
        self.assertEqual(self.admin.json("POST", "/api/ip/add", {
            "name": "free", "ip": "192.0.2.11", "expiresAt": future}), {"ok": True})
        self.assertEqual(self.admin.json("POST", "/api/ip/add", {
            "name": "free", "ip": "home.example.net"}), {"ok": True})
        # A token holder may add a DNS name to its own rule too.
        self.assertEqual(self.holder.json("POST", "/api/ip/add", {
            "name": "web", "ip": "office.example.net", "ttl": "1d"}), {"ok": True})

        listed = {r["proxyName"]: {e["ip"]: e for e in r["ips"] or []}
                  for r in self.admin.json("GET", "/api/list")["rules"]}
        free = listed["free"]
        self.assertTrue(before + HOUR <= seconds(free["192.0.2.10"]["expiresAt"]) <= after + HOUR)
        self.assertEqual(free["192.0.2.11"]["expiresAt"], future)
        self.assertUnresolved(free["home.example.net"])
        self.assertNotIn("location", free["home.example.net"])
        self.assertNotIn("resolved", free["192.0.2.10"])
        self.assertIn("expiresAt", listed["web"]["office.example.net"])

        # Added again with a lifetime: the expiry is set as given.
        self.assertEqual(self.admin.json("POST", "/api/ip/add", {
            "name": "free", "ip": "192.0.2.11", "ttl": "10m"}), {"ok": True})
        renewed = rule_entries(self.ql, "free")["192.0.2.11"]["expiresAt"]
        self.assertLess(seconds(renewed.split(".")[0].rstrip("Z") + "Z"), seconds(future))

        past = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60))
        refusals = [
            ({"ttl": "1h", "expiresAt": future}, "give either ttl or expiresAt, not both"),
            ({"ttl": "forever"},
             'ttl: "forever" is not a lifetime from 1s to 3650d (like 30m, 8h or 7d)'),
            ({"expiresAt": past}, "expiresAt: %s is not in the future" % past),
        ]
        for extra, message in refusals:
            with self.subTest(extra=extra):
                body = {"name": "free", "ip": "192.0.2.12", **extra}
                status, _, data = self.admin.post("/api/ip/add", body)
                self.assertEqual((status, data), (400, err(message)))
        status, _, data = self.admin.post("/api/ip/add", {"name": "free", "ip": "192.0.2.12",
                                                         "expiresAt": "tomorrow"})
        self.assertEqual(status, 400)
        self.assertTrue(json.loads(data)["error"].startswith("expiresAt: "), data)
        self.assertNotIn("192.0.2.12", rule_entries(self.ql, "free"))
        # Neither an address nor a name: refused as before.
        self.assertEqual(self.admin.json("POST", "/api/ip/add", {"name": "free", "ip": "home_pc"}),
                         {"error": "invalid IP or CIDR", "ok": False})

    def test_settings_dns_names(self):
        self.assertEqual(self.admin.json("POST", "/api/settings", {
            "adminIPs": ["admin.example.net", "192.0.2.50"]}), {"ok": True})
        admins = {e["ip"]: e for e in self.admin.json("GET", "/api/settings")["adminIPs"]}
        self.assertUnresolved(admins["admin.example.net"])
        self.assertNotIn("resolved", admins["192.0.2.50"])
        status, _, data = self.admin.post("/api/settings", {
            "trustedProxies": ["127.0.0.1", "proxy.example.net"]})
        self.assertEqual((status, data), (400, err(
            "proxy.example.net: a trusted proxy must be an IP address or network")))
        with open(self.ql.settings_path()) as f:
            self.assertNotIn("trustedProxies", json.load(f))


if __name__ == "__main__":
    unittest.main()
