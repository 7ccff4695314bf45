"""Loading the policy and settings files through the real binary."""
import glob
import os
import unittest

from harness import Quaylock, decide

ALLOW = {"reject": False, "unchange": True}


def reject(reason):
    return {"reject": True, "reject_reason": reason}


STRICT = {"strictUnlisted": True}


class LoadForms(unittest.TestCase):
    def test_no_files_no_rules_no_errors(self):
        with Quaylock() as ql:
            self.assertEqual(decide(ql, "web", "203.0.113.7:1"), ALLOW)
            self.assertEqual(len(ql.log_lines()), 3, ql.log_lines())
            self.assertFalse(os.path.exists(ql.policy_path()))

    def test_empty_policy_forms_log_nothing(self):
        for raw in ["{}", '{"proxies":null}', '{"proxies":{}} trailing ignored']:
            with self.subTest(raw=raw), Quaylock(raw_policy=raw, settings=STRICT) as ql:
                self.assertEqual(decide(ql, "web", "203.0.113.7:1"),
                                 reject("proxy not in allowlist (strict mode)"))
                self.assertEqual(len(ql.log_lines()), 3, ql.log_lines())

    def test_address_list_forms(self):
        policy = {"proxies": {
            "strings": {"ips": ["203.0.113.7", "10.0.0.0/8"], "ipWhitelist": True},
            "objects": {"ips": [{"ip": "203.0.113.7", "addedAt": "2024-05-01T10:00:00+02:00",
                                 "location": "  Somewhere  "}, None], "ipWhitelist": True},
            "nulled": None,
        }}
        with Quaylock(policy=policy, settings=STRICT) as ql:
            for name in ["strings", "objects"]:
                with self.subTest(name=name):
                    self.assertEqual(decide(ql, name, "203.0.113.7:5"), ALLOW)
                    self.assertEqual(decide(ql, name, "198.51.100.1:5"),
                                     reject("source IP not whitelisted"))
            self.assertEqual(decide(ql, "strings", "10.9.9.9:5"), ALLOW)
            self.assertEqual(decide(ql, "nulled", "203.0.113.7:5"),
                             reject("proxy not in allowlist (strict mode)"))

    def test_migration_on_load(self):
        policy = {"proxies": {
            "old": {"ips": ["203.0.113.7"]},
            "oldgeo": {"ips": ["203.0.113.7"], "allowedCountries": ["de"], "caddyAuth": True},
            "oldbadgeo": {"ips": ["203.0.113.7"], "allowedCountries": ["xyz"]},
            "open": {"openAccess": True},
        }}
        with Quaylock(policy=policy) as ql:
            self.assertEqual(decide(ql, "old", "198.51.100.1:5"), reject("source IP not whitelisted"))
            self.assertEqual(decide(ql, "old", "203.0.113.7:5"), ALLOW)
            # Countries became a country restriction; the lookup cannot succeed here.
            got = decide(ql, "oldgeo", "203.0.113.7:5")
            self.assertTrue(got["reject_reason"].startswith("geo check failed: "), got)
            self.assertEqual(decide(ql, "oldbadgeo", "203.0.113.7:5"), ALLOW)
            self.assertEqual(decide(ql, "open", "198.51.100.1:5"), ALLOW)

    def test_failures_leave_no_rules_and_keep_a_copy(self):
        cases = {
            "not json": "{not json",
            "wrong type": '{"proxies":{"web":{"ips":["203.0.113.7"],"ipWhitelist":"yes"}}}',
            "string then object": '{"proxies":{"web":{"ips":["203.0.113.7",{"ip":"1.2.3.4"}]}}}',
            "bad addedAt": '{"proxies":{"web":{"ips":[{"ip":"1.2.3.4","addedAt":"yesterday"}]}}}',
            "ips not array": '{"proxies":{"web":{"ips":{"ip":"1.2.3.4"}}}}',
        }
        for name, raw in cases.items():
            with self.subTest(case=name), Quaylock(raw_policy=raw, settings=STRICT) as ql:
                lines = ql.log_lines()
                parse = [l for l in lines if l.startswith("parse " + ql.policy_path() + ": ")]
                self.assertEqual(len(parse), 1, lines)
                if name == "bad addedAt":
                    self.assertIn(": addedAt: ", parse[0])
                self.assertEqual(decide(ql, "web", "203.0.113.7:5"),
                                 reject("proxy not in allowlist (strict mode)"))
                copies = glob.glob(ql.policy_path() + ".bad-*")
                self.assertEqual(len(copies), 1)
                with open(copies[0]) as f:
                    self.assertEqual(f.read(), raw)
                with open(ql.policy_path()) as f:
                    self.assertEqual(f.read(), raw)

    def test_unreadable_policy_file(self):
        ql = Quaylock()
        os.makedirs(ql.policy_path())
        with ql:
            self.assertTrue(any(l.startswith("read " + ql.policy_path() + ": ")
                                for l in ql.log_lines()), ql.log_lines())

    def test_bad_settings_file_means_defaults(self):
        for raw in ["{oops", '{"strictUnlisted":"yes"}', '{"adminIPs":[1]}']:
            with self.subTest(raw=raw):
                with Quaylock(raw_settings=raw) as ql:
                    self.assertEqual(decide(ql, "web", "203.0.113.7:1"), ALLOW)
                    self.assertFalse(any(l.startswith(("read ", "parse ")) for l in ql.log_lines()))
                    self.assertEqual(len(glob.glob(ql.settings_path() + ".bad-*")), 1)


if __name__ == "__main__":
    unittest.main()
