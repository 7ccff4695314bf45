"""The policy and settings files through the real binary: loading at start,
refusing to start on a file that cannot be used, DATA_DIR, and changes that
cannot be saved."""
import json
import os
import stat
import unittest

from harness import ConsoleClient, Quaylock, decide

ALLOW = {"reject": False, "unchange": True}


def reject(reason):
    return {"reject": True, "reject_reason": reason}


STRICT = {"strictUnlisted": True}


class LoadForms(unittest.TestCase):
    def test_no_files_no_rules_no_errors(self):
        with Quaylock() as ql:
            self.assertEqual(decide(ql, "web", "203.0.113.7:1"), ALLOW)
            self.assertEqual(len(plain_lines(ql)), 3, ql.log_lines())
            self.assertFalse(os.path.exists(ql.policy_path()))

    def test_empty_policy_forms_log_nothing(self):
        for raw in ["{}", '{"proxies":null}', '{"proxies":{}} trailing ignored']:
            with self.subTest(raw=raw), Quaylock(raw_policy=raw, settings=STRICT) as ql:
                self.assertEqual(decide(ql, "web", "203.0.113.7:1"),
                                 reject("proxy not in allowlist (strict mode)"))
                # Start-up, then only the refusal: nothing about the file.
                self.assertEqual(plain_lines(ql)[3:], [
                    'refused frp proxy="web" client="203.0.113.7:1" code=strict_unlisted'])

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



# Start-up lines that name where things come from, whatever the files hold.
SOURCE_LINES = ("Geolocation: ", "Settings file: ", "Audit file: ", "DNS servers: ",
                "Notifications: ")


def plain_lines(ql):
    """The log lines other than start-up warnings and the lines naming the
    sources."""
    return [l for l in ql.log_lines() if not l.startswith(("warning: ",) + SOURCE_LINES)]


def snapshot(directory):
    """Every file of a directory with its bytes and mode."""
    out = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        st = os.lstat(path)
        data = open(path, "rb").read() if stat.S_ISREG(st.st_mode) else None
        out[name] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), data)
    return out


class RefusesToStart(unittest.TestCase):
    """A file that exists but cannot be used stops the start: exit 1, one line
    naming it, and nothing of the operator's moved or rewritten."""

    def assert_refused(self, ql, expect_line):
        code = ql.proc.wait(timeout=30)
        self.assertEqual(code, 1, ql.log())
        lines = ql.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(expect_line(lines[0]), lines[0])

    def test_unusable_files(self):
        bad_json = "{not json"
        cases = {
            # name: (which file, raw content or a setup function, expected line start)
            "policy not json": ("policy", bad_json, "parse {path}: "),
            "policy wrong type": ("policy", '{"proxies":{"web":{"ipWhitelist":"yes"}}}',
                                  "parse {path}: json: cannot unmarshal"),
            "policy string then object":
                ("policy", '{"proxies":{"web":{"ips":["203.0.113.7",{"ip":"1.2.3.4"}]}}}',
                 "parse {path}: "),
            "policy bad addedAt":
                ("policy", '{"proxies":{"web":{"ips":[{"ip":"1.2.3.4","addedAt":"yesterday"}]}}}',
                 "parse {path}: addedAt: "),
            "policy ips not array": ("policy", '{"proxies":{"web":{"ips":{"ip":"1.2.3.4"}}}}',
                                     "parse {path}: "),
            "policy bad host": ("policy", '{"proxies":{"web":{"hosts":["web.example:80"]}}}',
                                "parse {path}: hosts: \"web.example:80\" is not a host name or *.name"),
            "policy host twice":
                ("policy", '{"proxies":{"a":{"hosts":["*.example"]},"b":{"hosts":["*.Example"]}}}',
                 "parse {path}: host already used by rule a: *.example"),
            "policy a directory": ("policy", os.mkdir, "read {path}: not a regular file"),
            "policy a pipe": ("policy", lambda p: os.mkfifo(p), "read {path}: not a regular file"),
            "settings not json": ("settings", "{oops", "parse {path}: "),
            "settings wrong type": ("settings", '{"strictUnlisted":"yes"}', "parse {path}: "),
            "settings bad list": ("settings", '{"adminIPs":[1]}', "parse {path}: "),
            "settings a directory": ("settings", os.mkdir, "read {path}: not a regular file"),
        }
        good_policy = json.dumps({"proxies": {"web": {"ips": ["203.0.113.7"], "ipWhitelist": True}}})
        for name, (which, content, want) in cases.items():
            with self.subTest(case=name):
                ql = Quaylock(wait=False)
                path = ql.policy_path() if which == "policy" else ql.settings_path()
                if which == "settings":
                    with open(ql.policy_path(), "w") as f:
                        f.write(good_policy)
                if callable(content):
                    content(path)
                else:
                    with open(path, "w") as f:
                        f.write(content)
                before = snapshot(ql.data_dir)
                with ql:
                    prefix = "not starting: " + want.replace("{path}", path)
                    self.assert_refused(ql, lambda l: l.startswith(prefix))
                    self.assertEqual(snapshot(ql.data_dir), before)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the binary as nobody")
    def test_unreadable_files(self):
        for which in ("policy", "settings"):
            with self.subTest(file=which):
                ql = Quaylock(wait=False, as_nobody=True,
                              policy={"proxies": {"web": {"ipWhitelist": True}}},
                              settings={"strictUnlisted": True})
                path = ql.policy_path() if which == "policy" else ql.settings_path()
                os.chmod(path, 0)
                before = snapshot(ql.data_dir)
                with ql:
                    self.assert_refused(ql, lambda l: l == "not starting: read %s: permission denied"
                                        % path)
                    self.assertEqual(snapshot(ql.data_dir), before)

    def test_data_dir(self):
        # Missing: created for the service alone, and the service starts.
        ql = Quaylock()
        fresh = os.path.join(ql.tmp, "new", "data")
        ql.env["DATA_DIR"] = fresh
        with ql:
            self.assertEqual(stat.S_IMODE(os.stat(fresh).st_mode), 0o700)
            self.assertEqual(decide(ql, "web", "203.0.113.7:1"), ALLOW)
        # A file in its place: exit 1.
        ql = Quaylock(wait=False)
        os.rmdir(ql.data_dir)
        with open(ql.data_dir, "w") as f:
            f.write("keep me")
        with ql:
            self.assert_refused(ql, lambda l: l == "not starting: data directory %s: not a directory"
                                % ql.data_dir)
            with open(ql.data_dir) as f:
                self.assertEqual(f.read(), "keep me")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the binary as nobody")
    def test_data_dir_not_writable(self):
        ql = Quaylock(wait=False, as_nobody=True)
        os.chmod(ql.data_dir, 0o500)
        with ql:
            self.assert_refused(ql, lambda l: l.startswith(
                "not starting: data directory %s: not writable" % ql.data_dir))

    def test_leftover_temporary_files_are_removed(self):
        ql = Quaylock(policy={"proxies": {}})
        for path in (ql.policy_path(), ql.settings_path()):
            with open(path + ".tmp", "w") as f:
                f.write('{"half')
        with ql:
            self.assertEqual(sorted(os.listdir(ql.data_dir)), ["proxy_ip_whitelist.json"])


@unittest.skipUnless(os.geteuid() == 0, "needs root to run the binary as nobody")
class FailedSaves(unittest.TestCase):
    """DATA_DIR turns read-only after the start: every kind of change answers
    the write error and leaves the policy in force, the listing and the files
    as they were; a restart shows the same state."""

    TOKEN = "ab" * 24
    POLICY = {"proxies": {"web": {"ips": [{"ip": "203.0.113.7", "addedAt": "2024-01-02T03:04:05Z"}],
                                  "ipWhitelist": True, "token": TOKEN}}}

    def state(self, ql, c):
        listing = c.json("GET", "/api/list")
        decisions = [decide(ql, "web", a)["reject"] for a in ("203.0.113.7:1", "203.0.113.8:1")]
        return listing, c.json("GET", "/api/settings"), decisions

    def test_every_change(self):
        changes = [
            ("/api/rule/add", {"name": "new", "ipWhitelist": True}),
            ("/api/ip/add", {"name": "web", "ip": "203.0.113.8"}),
            ("/api/ip/remove", {"name": "web", "ip": "203.0.113.7"}),
            ("/api/rule/remove", {"name": "web"}),
            ("/api/token/rotate", {"name": "web"}),
            ("/api/rule/ip-whitelist", {"name": "web", "enabled": False}),
            ("/api/rule/geo-restrict", {"name": "web", "enabled": True}),
            ("/api/rule/caddy-auth", {"name": "web", "enabled": True}),
            ("/api/rule/countries", {"name": "web", "countries": ["DE"]}),
            ("/api/settings", {"strictUnlisted": True, "adminIPs": ["198.51.100.1"]}),
            ("/api/public/whitelist", {"token": self.TOKEN, "ip": "203.0.113.8"}),
        ]
        ql = Quaylock(env={"GEO_DISABLE": "1"}, as_nobody=True, policy=self.POLICY,
                      settings={"strictUnlisted": False})
        try:
            ql.start()
            c = ConsoleClient(ql)
            before = self.state(ql, c)
            files = snapshot(ql.data_dir)
            os.chmod(ql.data_dir, 0o500)
            for path, body in changes:
                with self.subTest(change=path):
                    status, _, data = c.post(path, body)
                    reply = json.loads(data)
                    self.assertFalse(reply["ok"], reply)
                    self.assertRegex(reply["error"], r"^open /.*\.json: permission denied$")
                    self.assertEqual(status, 400 if path.startswith("/api/public/") else 200)
                    self.assertEqual(self.state(ql, c), before)
            # The public endpoint's removal too.
            status, _, data = ql.request("DELETE", "/api/public/whitelist", json.dumps(
                {"token": self.TOKEN, "ip": "203.0.113.7"}).encode())
            self.assertEqual(status, 400, data)
            self.assertEqual(self.state(ql, c), before)
            self.assertEqual(snapshot(ql.data_dir), files)
            ql.stop()
            ql.log_file.close()
            os.chmod(ql.data_dir, 0o700)
            ql.start()
            c = ConsoleClient(ql)
            self.assertEqual(self.state(ql, c), before)
        finally:
            ql.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
