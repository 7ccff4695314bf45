"""The audit trail through the real binary: every source of a change and every
sign-in writes its line to audit.log (and a log line), no secret reaches
either file, a change whose save failed claims nothing, SIGHUP after a
rotation writes to a new file, and GET /api/audit reads it back."""
import json
import os
import signal
import stat
import unittest

from harness import ConsoleClient, Quaylock, err, signed_in, wait_until

PASSWORD = "audit-Pass-9"
TOKEN = "c" * 48
ENV = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": PASSWORD, "GEO_DISABLE": "1",
       "SIGNIN_MAX_FAILURES": "2", "SIGNIN_BAN": "1h"}
JSON = {"Content-Type": "application/json"}


def audit_path(ql):
    return os.path.join(ql.data_dir, "audit.log")


def entries(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


class Sources(unittest.TestCase):
    """Each kind of change and sign-in, in turn, adds exactly the line it
    should, with its keys in order."""

    def test_each_source(self):
        policy = {"proxies": {"web": {"ipWhitelist": True, "token": TOKEN}}}
        with Quaylock(env=ENV, policy=policy) as ql:
            path = audit_path(ql)
            admin = ConsoleClient(ql)
            scoped = ConsoleClient(ql)
            secrets = [PASSWORD, TOKEN]

            def public(method, body):
                return ql.request(method, "/api/public/whitelist", json.dumps(body).encode(),
                                  JSON)

            def rotate():
                reply = admin.json("POST", "/api/token/rotate", {"name": "web"})
                secrets.append(reply["token"])

            def hand_edit_policy():
                with open(ql.policy_path()) as f:
                    doc = json.load(f)
                doc["proxies"]["ssh"] = {"ipWhitelist": True, "ips": [{"ip": "192.0.2.1"}]}
                with open(ql.policy_path() + ".new", "w") as f:
                    json.dump(doc, f)
                os.rename(ql.policy_path() + ".new", ql.policy_path())

            def hand_edit_settings():
                with open(ql.settings_path() + ".new", "w") as f:
                    json.dump({"strictUnlisted": False, "adminIPs": ["10.9.9.9"]}, f)
                os.rename(ql.settings_path() + ".new", ql.settings_path())

            steps = [
                # (what, action, expected line, or None when nothing is written)
                ("password sign-in fails",
                 lambda: ConsoleClient(ql).post("/api/login",
                                                {"username": "admin", "password": "wrong-Pass"}),
                 {"actor": "anonymous", "source": "127.0.0.1", "action": "signin.failed",
                  "result": "password"}),
                ("password sign-in",
                 lambda: admin.post("/api/login", {"username": "admin", "password": PASSWORD}),
                 {"actor": "admin", "source": "127.0.0.1", "action": "signin",
                  "result": "password"}),
                ("rule added",
                 lambda: admin.json("POST", "/api/rule/add", {"name": "db", "ipWhitelist": True}),
                 {"actor": "admin", "source": "127.0.0.1", "action": "rule.add", "proxy": "db",
                  "before": None,
                  "after": {"ips": [], "allowedCountries": [], "ipWhitelist": True,
                            "geoRestrict": False, "caddyAuth": False, "token": "set"}}),
                ("address added",
                 lambda: admin.json("POST", "/api/ip/add", {"name": "web", "ip": "203.0.113.7"}),
                 {"actor": "admin", "source": "127.0.0.1", "action": "ip.add", "proxy": "web",
                  "before": {"ips": []}, "after": {"ips": ["203.0.113.7"]}}),
                ("address added again: no change",
                 lambda: admin.json("POST", "/api/ip/add", {"name": "web", "ip": "203.0.113.7"}),
                 None),
                ("switch",
                 lambda: admin.json("POST", "/api/rule/caddy-auth", {"name": "web", "enabled": True}),
                 {"actor": "admin", "source": "127.0.0.1", "action": "switch.set", "proxy": "web",
                  "before": {"caddyAuth": False}, "after": {"caddyAuth": True}}),
                ("countries",
                 lambda: admin.json("POST", "/api/rule/countries",
                                    {"name": "db", "countries": ["de"]}),
                 {"actor": "admin", "source": "127.0.0.1", "action": "countries.set",
                  "proxy": "db", "before": {"allowedCountries": [], "geoRestrict": False},
                  "after": {"allowedCountries": ["DE"], "geoRestrict": True}}),
                ("settings",
                 lambda: admin.json("POST", "/api/settings",
                                    {"strictUnlisted": True, "adminIPs": ["198.51.100.1"]}),
                 {"actor": "admin", "source": "127.0.0.1", "action": "settings.set",
                  "before": {"strictUnlisted": False, "adminIPs": []},
                  "after": {"strictUnlisted": True, "adminIPs": ["198.51.100.1"]}}),
                ("token rotated", rotate,
                 {"actor": "admin", "source": "127.0.0.1", "action": "token.rotate",
                  "proxy": "web", "before": {"token": "set"}, "after": {"token": "rotated"}}),
                ("the old token fails",
                 lambda: ConsoleClient(ql).post("/api/login", {"token": TOKEN}),
                 {"actor": "anonymous", "source": "127.0.0.1", "action": "signin.failed",
                  "result": "token"}),
                ("token sign-in with the new token",
                 lambda: scoped.post("/api/login", {"token": secrets[-1]}),
                 {"actor": "token:web", "source": "127.0.0.1", "action": "signin",
                  "proxy": "web", "result": "token"}),
                ("token session adds",
                 lambda: scoped.json("POST", "/api/ip/add", {"name": "web", "ip": "203.0.113.9"}),
                 {"actor": "token:web", "source": "127.0.0.1", "action": "ip.add",
                  "proxy": "web", "before": {"ips": []}, "after": {"ips": ["203.0.113.9"]}}),
                ("token session removes",
                 lambda: scoped.json("POST", "/api/ip/remove",
                                     {"name": "web", "ip": "203.0.113.9"}),
                 {"actor": "token:web", "source": "127.0.0.1", "action": "ip.remove",
                  "proxy": "web", "before": {"ips": ["203.0.113.9"]}, "after": {"ips": []}}),
                ("token session removes what is not there",
                 lambda: scoped.json("POST", "/api/ip/remove", {"name": "web", "ip": "10.1.1.1"}),
                 None),
                ("self-service add",
                 lambda: public("POST", {"token": secrets[-1], "ip": "198.51.100.4"}),
                 {"actor": "self-service:web", "source": "127.0.0.1",
                  "action": "selfservice.add", "proxy": "web", "before": {"ips": []},
                  "after": {"ips": ["198.51.100.4"]}}),
                ("self-service add again: no change",
                 lambda: public("POST", {"token": secrets[-1], "ip": "198.51.100.4"}), None),
                ("self-service remove",
                 lambda: public("DELETE", {"token": secrets[-1], "ip": "198.51.100.4"}),
                 {"actor": "self-service:web", "source": "127.0.0.1",
                  "action": "selfservice.remove", "proxy": "web",
                  "before": {"ips": ["198.51.100.4"]}, "after": {"ips": []}}),
                ("rule removed",
                 lambda: admin.json("POST", "/api/rule/remove", {"name": "db"}),
                 {"actor": "admin", "source": "127.0.0.1", "action": "rule.remove",
                  "proxy": "db",
                  "before": {"ips": [], "allowedCountries": ["DE"], "ipWhitelist": True,
                             "geoRestrict": True, "caddyAuth": False, "token": "set"},
                  "after": None}),
                ("hand edit of the rules", hand_edit_policy,
                 {"actor": "file", "source": "", "action": "policy.reload",
                  "before": {"ssh": None},
                  "after": {"ssh": {"ips": ["192.0.2.1"], "allowedCountries": [],
                                    "ipWhitelist": True, "geoRestrict": False,
                                    "caddyAuth": False, "token": "none"}}}),
                ("hand edit of the settings", hand_edit_settings,
                 {"actor": "file", "source": "", "action": "settings.reload",
                  "before": {"strictUnlisted": True, "adminIPs": ["198.51.100.1"]},
                  "after": {"strictUnlisted": False, "adminIPs": ["10.9.9.9"]}}),
            ]
            for what, act, want in steps:
                with self.subTest(step=what):
                    count = len(entries(path))
                    act()
                    if want is None:
                        self.assertEqual(len(entries(path)), count)
                        continue
                    # Console changes are written before the reply; a hand
                    # edit is found by the periodic check.
                    got = wait_until(lambda: entries(path)[count:], "the line of " + what)
                    self.assertEqual(len(got), 1, got)
                    line = dict(got[0])
                    self.assertRegex(line.pop("time"),
                                     r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                    self.assertEqual(line, want)
                    self.assertEqual(list(got[0])[:4], ["time", "actor", "source", "action"])

            # The sign-in regulation's refusal.
            for _ in range(2):
                ConsoleClient(ql).post("/api/login", {"username": "x", "password": "wrong-Pass"})
            status, _, _ = ConsoleClient(ql).post("/api/login",
                                                  {"username": "admin", "password": PASSWORD})
            self.assertEqual(status, 429)
            last = entries(path)[-1]
            self.assertEqual((last["actor"], last["action"], last["result"]),
                             ("anonymous", "signin.refused", "password"))

            # A log line for each change and each successful sign-in.
            lines = ql.log_lines()
            for want in ('change: ip.add by admin from 127.0.0.1, proxy "web": '
                         'ips: [] -> ["203.0.113.7"]',
                         'change: token.rotate by admin from 127.0.0.1, proxy "web": '
                         'token: "set" -> "rotated"',
                         'change: selfservice.add by self-service:"web" from 127.0.0.1, '
                         'proxy "web": ips: [] -> ["198.51.100.4"]',
                         'signed in: token:"web" from 127.0.0.1',
                         'signed in: admin from 127.0.0.1'):
                self.assertIn(want, lines)
            self.assertTrue(any(l.startswith("change: policy.reload by file: ") for l in lines))

            # No token, password or session identifier in either file.
            with open(path) as f:
                audit_text = f.read()
            secrets += [admin.cookie, scoped.cookie]
            for secret in secrets:
                self.assertIsNotNone(secret)
                self.assertNotIn(secret, audit_text)
                self.assertNotIn(secret, ql.log())
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)


class ReadingAndRotating(unittest.TestCase):
    def test_api_audit(self):
        policy = {"proxies": {"web": {"ipWhitelist": True, "token": TOKEN}}}
        with Quaylock(env=ENV, policy=policy) as ql:
            admin = signed_in(ql, {"username": "admin", "password": PASSWORD})
            for i in range(4):
                admin.json("POST", "/api/ip/add", {"name": "web", "ip": "203.0.113.%d" % i})
            written = entries(audit_path(ql))
            self.assertEqual(admin.json("GET", "/api/audit"), {"entries": written[::-1]})
            self.assertEqual(admin.json("GET", "/api/audit?limit=2"), {"entries": written[:-3:-1]})
            bad = err("limit must be a whole number from 1 to 100")
            for limit in ("0", "101", "x", "", "-1", "2.5"):
                with self.subTest(limit=limit):
                    status, _, body = admin.get("/api/audit?limit=" + limit)
                    self.assertEqual((status, body), (400, bad))
            scoped = signed_in(ql, {"token": TOKEN})
            status, _, body = scoped.get("/api/audit")
            self.assertEqual((status, body),
                             (403, err("Administrator session required to read the activity log")))
            self.assertEqual(ConsoleClient(ql).get("/api/audit")[0], 401)
            self.assertEqual(admin.post("/api/audit")[0], 405)

    def test_turned_off_and_elsewhere(self):
        with Quaylock(env={"AUDIT_LOG": "-", "GEO_DISABLE": "1"}) as ql:
            c = ConsoleClient(ql)
            c.json("POST", "/api/rule/add", {"name": "web", "ipWhitelist": True})
            self.assertEqual(c.json("GET", "/api/audit"), {"entries": [], "enabled": False})
            self.assertFalse(os.path.exists(audit_path(ql)))
            self.assertFalse(os.path.exists(os.path.join(ql.tmp, "-")))
            # The log line is written all the same.
            self.assertTrue(any(l.startswith('change: rule.add by admin from 127.0.0.1, '
                                             'proxy "web": ') for l in ql.log_lines()))
        ql = Quaylock(env={"GEO_DISABLE": "1"})
        elsewhere = os.path.join(ql.tmp, "trail.jsonl")
        ql.env["AUDIT_LOG"] = elsewhere
        with ql:
            ConsoleClient(ql).json("POST", "/api/rule/add", {"name": "web"})
            self.assertEqual([e["action"] for e in entries(elsewhere)], ["rule.add"])
            self.assertFalse(os.path.exists(audit_path(ql)))

    def test_sighup_after_rename_writes_a_new_file(self):
        with Quaylock(env={"GEO_DISABLE": "1"}) as ql:
            c = ConsoleClient(ql)
            path = audit_path(ql)
            c.json("POST", "/api/rule/add", {"name": "one"})
            os.rename(path, path + ".1")
            c.json("POST", "/api/rule/add", {"name": "two"})  # still the open file
            ql.signal(signal.SIGHUP)
            ql.wait_log(lambda l: l == "SIGHUP: reloading")
            c.json("POST", "/api/rule/add", {"name": "three"})
            self.assertEqual([e["proxy"] for e in entries(path + ".1")], ["one", "two"])
            self.assertEqual([e["proxy"] for e in entries(path)], ["three"])
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            # The API reads the current file.
            self.assertEqual([e["proxy"] for e in c.json("GET", "/api/audit")["entries"]],
                             ["three"])


@unittest.skipUnless(os.geteuid() == 0, "needs root to run the binary as nobody")
class FailedSave(unittest.TestCase):
    """A change whose save fails writes no line: the audit file stays as it
    was, while it could be written."""

    def test_no_line_for_a_failed_save(self):
        policy = {"proxies": {"web": {"ipWhitelist": True, "token": TOKEN,
                                      "ips": [{"ip": "203.0.113.7"}]}}}
        ql = Quaylock(env={"GEO_DISABLE": "1"}, as_nobody=True, policy=policy)
        try:
            ql.start()
            c = ConsoleClient(ql)
            c.json("POST", "/api/rule/add", {"name": "first"})  # opens audit.log
            before = entries(audit_path(ql))
            self.assertEqual(len(before), 1)
            os.chmod(ql.data_dir, 0o500)
            changes = [
                ("/api/rule/add", {"name": "new"}),
                ("/api/ip/add", {"name": "web", "ip": "203.0.113.8"}),
                ("/api/ip/remove", {"name": "web", "ip": "203.0.113.7"}),
                ("/api/token/rotate", {"name": "web"}),
                ("/api/rule/caddy-auth", {"name": "web", "enabled": True}),
                ("/api/settings", {"strictUnlisted": True}),
                ("/api/public/whitelist", {"token": TOKEN, "ip": "203.0.113.8"}),
            ]
            for path, body in changes:
                with self.subTest(change=path):
                    _, _, data = c.post(path, body)
                    self.assertFalse(json.loads(data)["ok"], data)
                    self.assertEqual(entries(audit_path(ql)), before)
            self.assertFalse(any(l.startswith("change: ") and "first" not in l
                                 for l in ql.log_lines()))
        finally:
            os.chmod(ql.data_dir, 0o700)
            ql.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
