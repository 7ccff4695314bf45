"""Hardening through the real binary: who may call /handler (PLUGIN_PEERS),
geolocation only for plain public addresses, the policy file readable by its
owner only, and proxy names that cannot hide characters."""
import json
import os
import stat
import unittest

from harness import FakeGeo, Quaylock, ConsoleClient, decide, new_user_conn_body

POLICY = {"proxies": {"web": {"ips": [{"ip": "203.0.113.7"}], "ipWhitelist": True,
                              "token": "t" * 48},
                      "geo": {"allowedCountries": ["DE"], "geoRestrict": True}}}


class PluginPeers(unittest.TestCase):
    def test_only_listed_peers_may_call(self):
        with Quaylock(env={"PLUGIN_PEERS": "127.0.0.2, 10.0.0.0/8"}, policy=POLICY) as ql:
            body = new_user_conn_body("web", "203.0.113.7:1")
            for source, status in (("127.0.0.2", 200), ("127.0.0.1", 403), ("127.0.0.3", 403)):
                with self.subTest(source=source):
                    got, _, data = ql.request("POST", "/handler?op=NewUserConn", body=body,
                                              source=source)
                    self.assertEqual(got, status, data)
                    if status == 403:
                        self.assertEqual(data, b"forbidden: this address may not call the plugin "
                                               b"endpoint (PLUGIN_PEERS)\n")
            # Other routes are not the plugin's.
            self.assertEqual(ql.request("GET", "/api/client-ip", source="127.0.0.3")[0], 200)
            self.assertFalse(any("/handler answers any peer" in l for l in ql.log_lines()))

    def test_unset_warns_and_bad_value_refuses_to_start(self):
        with Quaylock(policy=POLICY) as ql:
            self.assertTrue(any(l.startswith("warning: /handler answers any peer on 0.0.0.0:")
                                for l in ql.log_lines()), ql.log_lines())
            self.assertEqual(decide(ql, "web", "203.0.113.7:1")["reject"], False)
        ql = Quaylock(env={"PLUGIN_PEERS": "127.0.0.1, nonsense"}, wait=False).start()
        try:
            self.assertEqual(ql.proc.wait(timeout=30), 1)
            self.assertIn('not starting: PLUGIN_PEERS: "nonsense": invalid IP or CIDR', ql.log())
        finally:
            ql.stop()


class LookupAddresses(unittest.TestCase):
    def test_zoned_addresses_are_never_looked_up(self):
        with FakeGeo() as geo, Quaylock(env=geo.env(), policy=POLICY) as ql:
            for remote in ("[2001:db8::2%2F..%2F..%2Fadmin%3Fx%3D]:1", "[2001:db8::2%eth0]:1"):
                with self.subTest(remote=remote):
                    host = remote[1:remote.index("]")]
                    self.assertEqual(decide(ql, "geo", remote), {
                        "reject": True,
                        "reject_reason": f"geo check failed: IP {host} is not a public "
                                         "routable address"})
            self.assertEqual(geo.command({"op": "stats", "path": "*"})["count"], 0)


class PolicyFileMode(unittest.TestCase):
    def test_saved_readable_by_owner_only(self):
        with Quaylock(policy=POLICY) as ql:
            os.chmod(ql.policy_path(), 0o644)
            console = ConsoleClient(ql)
            for name in ("one", "two"):  # the line comes once
                self.assertEqual(console.json("POST", "/api/rule/add", {"name": name})["ok"], True)
                self.assertEqual(stat.S_IMODE(os.stat(ql.policy_path()).st_mode), 0o600)
            told = [l for l in ql.log_lines() if "was readable by others (mode 0644)" in l]
            self.assertEqual(len(told), 1, ql.log_lines())
            # The settings hold no secret: their mode stays as the operator set it.
            console.json("POST", "/api/settings", {"strictUnlisted": True})
            os.chmod(ql.settings_path(), 0o644)
            console.json("POST", "/api/settings", {"strictUnlisted": False})
            self.assertEqual(stat.S_IMODE(os.stat(ql.settings_path()).st_mode), 0o644)


class ProxyNames(unittest.TestCase):
    def test_hidden_characters_are_refused(self):
        with Quaylock() as ql:
            console = ConsoleClient(ql)
            refused = "Proxy name must not contain control, invisible or line-breaking characters"
            for name in ("web\u200b", "\u202eweb", "we\u0000b", "we\u2028b", "w\u00adeb",
                         "web\ufeff", "web\x7f"):
                with self.subTest(name=repr(name)):
                    self.assertEqual(console.json("POST", "/api/rule/add", {"name": name}),
                                     {"error": refused, "ok": False})
            for name in ("web", "wéb-1", "データ", "a b"):
                with self.subTest(name=name):
                    self.assertEqual(console.json("POST", "/api/rule/add", {"name": name})["ok"],
                                     True)
            names = {r["proxyName"] for r in console.json("GET", "/api/list")["rules"]}
            self.assertEqual(names, {"web", "wéb-1", "データ", "a b"})


if __name__ == "__main__":
    unittest.main()
