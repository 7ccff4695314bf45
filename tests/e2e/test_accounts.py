"""Administrator accounts through the real binary: `quaylock user` edits the
users file, the service loads it at start and reloads it while running."""
import json
import os
import pty
import select
import signal
import stat
import subprocess
import tempfile
import unittest

from harness import BIN, Quaylock, wait_until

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


if __name__ == "__main__":
    unittest.main()
