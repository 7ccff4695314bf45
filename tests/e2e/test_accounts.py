"""Administrator accounts through the real binary: `quaylock user` edits the
users file, the service loads it at start and reloads it while running."""
import base64
import hashlib
import hmac
import json
import os
import struct
import time
import pty
import select
import signal
import stat
import subprocess
import tempfile
import unittest

from harness import BIN, ConsoleClient, Quaylock, compact, err, wait_until

PASSWORD = "Zq-correct-horse-7"


def user(*args, password=None, env=None):
    """Runs `quaylock user ARGS` with `password` as standard input."""
    full = {k: v for k, v in os.environ.items() if k != "USERS_FILE"}
    full.update(env or {})
    return subprocess.run([os.path.abspath(BIN), "user", *args], input=password, env=full,
                          capture_output=True, text=True, timeout=60)


class Command(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quaylock-users-")
        self.path = os.path.join(self.tmp.name, "users.json")

    def tearDown(self):
        self.tmp.cleanup()

    def ok(self, *args, password=None, env=None):
        done = user(*args, password=password, env=env)
        self.assertEqual((done.returncode, done.stderr), (0, ""), args)
        return done.stdout

    def test_add_list_totp_remove(self):
        self.assertEqual(self.ok("add", "alice", "--file", self.path, password=PASSWORD + "\n"),
                         "added account alice (admin)\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        # USERS_FILE names the file when --file does not.
        self.assertEqual(self.ok("add", "bob", "--role", "owner:web,ssh", password=PASSWORD,
                                 env={"USERS_FILE": self.path}),
                         "added account bob (owner:ssh,web)\n")
        shown = self.ok("totp", "bob", "--file", self.path).splitlines()
        with open(self.path) as f:
            accounts = json.load(f)["accounts"]
        self.assertEqual([a["name"] for a in accounts], ["alice", "bob"])
        self.assertTrue(accounts[0]["password"].startswith("$argon2id$v=19$m=19456,t=2,p=1$"))
        secret = accounts[1]["totp"]
        self.assertEqual(shown[1:], [secret, "otpauth://totp/quaylock:bob?secret=%s&issuer=quaylock"
                                     % secret])
        listed = self.ok("list", "--file", self.path)
        self.assertEqual(listed, "NAME   ROLE           TOTP\n"
                                 "alice  admin          off\n"
                                 "bob    owner:ssh,web  on\n")
        self.assertNotIn(secret, listed)
        self.assertEqual(self.ok("remove", "alice", "--file", self.path),
                         "removed account alice\n")
        self.assertEqual(self.ok("list", "--file", self.path).splitlines()[1:],
                         ["bob   owner:ssh,web  on"])
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        self.assertNotIn(PASSWORD, open(self.path).read())

    def on_terminal(self, *answers):
        """`user add alice` with a terminal for standard input, each answer
        typed after the next prompt; (status, stdout, stderr, what the
        terminal echoed)."""
        master, slave = pty.openpty()
        env = {k: v for k, v in os.environ.items() if k != "USERS_FILE"}
        proc = subprocess.Popen([os.path.abspath(BIN), "user", "add", "alice", "--file", self.path],
                                stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env)
        os.close(slave)
        err = b""
        try:
            for prompt, answer in answers:
                while not err.endswith(prompt):
                    chunk = proc.stderr.read1(4096)
                    self.assertTrue(chunk, "no prompt %r in %r" % (prompt, err))
                    err += chunk
                os.write(master, answer)
            out, rest = proc.communicate(timeout=60)
            echoed = b""
            while select.select([master], [], [], 0)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                echoed += chunk
        finally:
            os.close(master)
        return proc.returncode, out.decode(), (err + rest).decode(), echoed

    def test_password_asked_twice_on_a_terminal_without_echo(self):
        status, out, err, echoed = self.on_terminal((b"New password: ", b"first-long-password\n"),
                                                    (b"Again: ", b"other-long-password\n"))
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.endswith("quaylock user: the two passwords differ\n"), err)
        self.assertFalse(os.path.exists(self.path))
        status, out, err, echoed = self.on_terminal((b"New password: ", PASSWORD.encode() + b"\n"),
                                                    (b"Again: ", PASSWORD.encode() + b"\n"))
        self.assertEqual((status, out, err), (0, "added account alice (admin)\n",
                                              "New password: Again: "))
        # Only the line ends show (ECHONL), never what was typed.
        self.assertEqual(echoed, b"\r\n\r\n")

    def test_refusals_are_one_line_with_their_status(self):
        cases = [
            (["add", "alice"], PASSWORD, 2, "no users file: set USERS_FILE or give --file PATH"),
            (["add", "a b", "--file", self.path], PASSWORD, 2,
             'account name "a b" is not 1 to 64 characters of A-Z a-z 0-9 . _ @ -'),
            (["add", "alice", "--file", self.path], "short\n", 2,
             "the password is shorter than 12 characters"),
            (["add", "alice", "--file", self.path], "", 2, "no password on standard input"),
            (["add", "alice", PASSWORD, "--file", self.path], None, 2,
             "add takes one account name"),
            (["add", "alice", "--file", self.tmp.name], PASSWORD, 1,
             "read %s: not a regular file" % self.tmp.name),
        ]
        for args, password, status, line in cases:
            with self.subTest(args=args):
                done = user(*args, password=password)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (status, "", "quaylock user: %s\n" % line))
        self.assertFalse(os.path.exists(self.path))


class Service(unittest.TestCase):
    def test_a_file_that_cannot_be_used_stops_the_start(self):
        with tempfile.TemporaryDirectory(prefix="quaylock-users-") as d:
            path = os.path.join(d, "users.json")
            with open(path, "w") as f:
                f.write('{"accounts":[{"name":"bob","role":"admin"}]}')
            ql = Quaylock(env={"USERS_FILE": path}, wait=False)
            with ql:
                self.assertEqual(ql.proc.wait(timeout=60), 1)
                self.assertEqual(ql.log_lines(), [
                    'not starting: parse %s: account "bob": password: missing' % path])

    def test_a_missing_file_is_no_accounts_yet(self):
        with tempfile.TemporaryDirectory(prefix="quaylock-users-") as d:
            path = os.path.join(d, "users.json")
            with Quaylock(env={"USERS_FILE": path}) as ql:
                self.assertIn("Users file: %s (0 accounts: it does not exist yet; quaylock user "
                              "add creates it)" % path, ql.log_lines())
                user("add", "alice", "--file", path, password=PASSWORD)
                ql.wait_log(lambda l: l == "reloaded %s (1 account)" % path)

    def test_edits_are_reloaded_and_a_broken_one_keeps_the_last_good(self):
        with tempfile.TemporaryDirectory(prefix="quaylock-users-") as d:
            path = os.path.join(d, "users.json")
            self.assertEqual(user("add", "alice", "--file", path, password=PASSWORD).returncode, 0)
            with Quaylock(env={"USERS_FILE": path}) as ql:
                self.assertIn("Users file: %s (1 account)" % path, ql.log_lines())
                self.assertEqual(user("add", "bob", "--file", path,
                                      password=PASSWORD).returncode, 0)
                ql.wait_log(lambda l: l == "reloaded %s (2 accounts)" % path)
                with open(path, "w") as f:
                    f.write('{"accounts":[{"name":"bob","role":"boss"}]}')
                refused = ("not reloaded, the last good accounts stay in force: parse %s: "
                           'account "bob": password: missing' % path)
                ql.wait_log(lambda l: l == refused)
                # The command refuses to edit what it cannot read.
                done = user("remove", "bob", "--file", path)
                self.assertEqual(done.returncode, 1)
                ql.signal(signal.SIGHUP)
                ql.wait_log(lambda l: l == "SIGHUP: reloading")
                # Told again at a SIGHUP, and the last good accounts stay.
                wait_until(lambda: ql.log_lines().count(refused) == 2, "the refusal told again")
                self.assertNotIn(PASSWORD, ql.log())


def totp(secret, step=None):
    """The RFC 6238 code of a base32 secret at a time step (default: now)."""
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    step = int(time.time()) // 30 if step is None else step
    mac = hmac.new(key, struct.pack(">Q", step), hashlib.sha1).digest()
    offset = mac[-1] & 0x0F
    return "%06d" % ((struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF) % 1000000)


def audit_lines(ql):
    with open(os.path.join(ql.data_dir, "audit.log")) as f:
        return [json.loads(line) for line in f]


class SignIn(unittest.TestCase):
    """Accounts of the users file sign in to the console."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quaylock-users-")
        self.path = os.path.join(self.tmp.name, "users.json")
        for args in (("add", "alice"), ("add", "bob", "--role", "owner:web,ssh"),
                     ("add", "carol")):
            done = user(*args, "--file", self.path, password=PASSWORD)
            self.assertEqual(done.returncode, 0, done.stderr)
        shown = user("totp", "carol", "--file", self.path).stdout.splitlines()
        self.secret = shown[1]
        policy = {"proxies": {name: {"ips": [], "ipWhitelist": True, "token": "tok-" + name}
                              for name in ("web", "ssh", "db")}}
        self.ql = Quaylock(env={"USERS_FILE": self.path, "SIGNIN_MAX_FAILURES": "3",
                                "PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw",
                                "GEO_DISABLE": "1"},
                           policy=policy).start()

    def tearDown(self):
        self.ql.stop()
        self.ql.check_sanitizers()
        self.tmp.cleanup()

    def login(self, body):
        c = ConsoleClient(self.ql)
        status, _, data = c.post("/api/login", body)
        return c, status, data

    def test_an_account_signs_in_and_its_changes_name_it(self):
        c, status, data = self.login({"username": "alice", "password": PASSWORD})
        self.assertEqual((status, data),
                         (200, compact({"account": "alice", "ok": True, "role": "admin",
                                        "scoped": False})))
        self.assertEqual(c.json("GET", "/api/session"),
                         {"account": "alice", "ok": True, "role": "admin", "scoped": False})
        self.assertEqual(c.json("POST", "/api/ip/add", {"name": "db", "ip": "198.51.100.7"}),
                         {"ok": True})
        lines = audit_lines(self.ql)
        self.assertEqual([(l["action"], l["actor"]) for l in lines],
                         [("signin", "alice"), ("ip.add", "alice")])
        self.assertIn("change: ip.add by alice from 127.0.0.1, proxy \"db\": ips: [] -> "
                      "[\"198.51.100.7\"]", self.ql.log_lines())
        self.assertEqual(c.json("GET", "/api/audit")["entries"][0]["actor"], "alice")
        # With a users file, PLUGIN_USER signs in no more, as the start said.
        self.assertEqual(self.login({"username": "admin", "password": "pw"})[1], 401)
        self.assertIn("warning: USERS_FILE is set, so its accounts sign in; PLUGIN_USER and "
                      "PLUGIN_PASSWORD are not used", self.ql.log_lines())
        self.assertNotIn(PASSWORD, self.ql.log())

    def test_a_wrong_password_is_refused_and_counted_per_account(self):
        for source in ("127.0.0.2", "127.0.0.3", "127.0.0.4"):
            c = ConsoleClient(self.ql)
            status, _, data = self.ql.request(
                "POST", "/api/login", body=json.dumps({"username": "alice",
                                                       "password": "wrong-one-here"}).encode(),
                source=source)
            self.assertEqual((status, data), (401, err("Invalid username or password")))
        # Three failures from three addresses ban the name, right password or not.
        status, headers, _ = self.ql.request(
            "POST", "/api/login", body=json.dumps({"username": "alice",
                                                   "password": PASSWORD}).encode(),
            source="127.0.0.5")
        self.assertEqual(status, 429)
        self.assertIn("retry-after", headers)
        self.assertEqual(self.login({"username": "carol", "password": PASSWORD})[1], 401)

    def test_totp_is_asked_taken_once_and_a_wrong_code_counts(self):
        asked = compact({"error": "TOTP code required", "ok": False, "totp": True})
        refused = compact({"error": "Invalid or already used TOTP code", "ok": False,
                           "totp": True})
        self.assertEqual(self.login({"username": "carol", "password": PASSWORD})[1:],
                         (401, asked))
        wrong = "%06d" % ((int(totp(self.secret)) + 1) % 1000000)
        self.assertEqual(self.login({"username": "carol", "password": PASSWORD,
                                     "totp": wrong})[1:], (401, refused))
        code = totp(self.secret)
        c, status, _ = self.login({"username": "carol", "password": PASSWORD, "totp": code})
        self.assertEqual(status, 200)
        self.assertEqual(c.json("GET", "/api/session")["account"], "carol")
        # The same code again, or the previous step's, is refused.
        step = int(time.time()) // 30
        for again in (code, totp(self.secret, step - 1)):
            self.assertEqual(self.login({"username": "carol", "password": PASSWORD,
                                         "totp": again})[1:], (401, refused))
        failed = [l for l in audit_lines(self.ql) if l["action"] == "signin.failed"]
        self.assertEqual([l["actor"] for l in failed], ["carol", "carol", "carol"])
        # Three failures: the name is banned now.
        self.assertEqual(self.login({"username": "carol", "password": PASSWORD,
                                     "totp": totp(self.secret, step + 1)})[1], 429)
        self.assertNotIn(self.secret, self.ql.log())

    def test_a_removed_account_or_a_changed_role_ends_its_sessions(self):
        alice = self.login({"username": "alice", "password": PASSWORD})[0]
        bob = self.login({"username": "bob", "password": PASSWORD})[0]
        self.assertEqual(bob.json("GET", "/api/session"),
                         {"account": "bob", "ok": True, "proxies": ["ssh", "web"],
                          "role": "owner", "scoped": False})
        self.assertEqual(user("remove", "alice", "--file", self.path).returncode, 0)
        with open(self.path) as f:
            doc = json.load(f)
        doc["accounts"][0]["proxies"] = ["web"]  # bob, narrowed
        with open(self.path, "w") as f:
            json.dump(doc, f)
        self.ql.wait_log(lambda l: l == "reloaded %s (2 accounts)" % self.path)
        self.assertEqual(alice.get("/api/session")[0], 401)
        self.assertEqual(bob.json("GET", "/api/session")["proxies"], ["web"])
        doc["accounts"][0]["role"] = "admin"
        del doc["accounts"][0]["proxies"]
        with open(self.path, "w") as f:
            json.dump(doc, f)
        self.ql.signal(signal.SIGHUP)
        wait_until(lambda: bob.get("/api/session")[0] == 401, "bob's session ended")


if __name__ == "__main__":
    unittest.main()
