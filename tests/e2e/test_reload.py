"""Hand edits of the files while the real binary runs: noticed without a
signal, reloaded at once on SIGHUP, never overwritten unseen; a bad edit
keeps the last good policy in force."""
import json
import os
import signal
import unittest

from harness import ConsoleClient, Quaylock, decide, wait_until

ALLOWED = {"reject": False, "unchange": True}
REFUSED = {"reject": True, "reject_reason": "source IP not whitelisted"}


def rule(*ips):
    return {"ips": list(ips), "ipWhitelist": True}


def write(path, text):
    # Written in place, as an editor that keeps the file's inode does.
    with open(path, "w") as f:
        f.write(text)


class HandEdits(unittest.TestCase):
    def test_edit_is_picked_up_without_a_signal(self):
        with Quaylock(policy={"proxies": {"web": rule("203.0.113.7")}}) as ql:
            self.assertEqual(decide(ql, "web", "203.0.113.9:1"), REFUSED)
            write(ql.policy_path(), json.dumps({"proxies": {"web": rule("203.0.113.9")}}))
            wait_until(lambda: decide(ql, "web", "203.0.113.9:1") == ALLOWED, "the edit in force")
            self.assertEqual(decide(ql, "web", "203.0.113.7:1"), REFUSED)
            self.assertIn("reloaded " + ql.policy_path(), ql.log_lines())
            # The settings file too.
            write(ql.settings_path(), json.dumps({"strictUnlisted": True}))
            wait_until(lambda: decide(ql, "other", "203.0.113.9:1")["reject"],
                       "strict mode from the settings edit")

    def test_sighup_reloads_at_once_and_keeps_serving(self):
        with Quaylock(policy={"proxies": {"web": rule("203.0.113.7")}}) as ql:
            # Renamed over the old file, as most tools save.
            tmp = ql.policy_path() + ".new"
            write(tmp, json.dumps({"proxies": {"web": rule("203.0.113.9")}}))
            os.rename(tmp, ql.policy_path())
            ql.signal(signal.SIGHUP)
            reloaded = "reloaded " + ql.policy_path()

            def after_hangup():
                lines = ql.log_lines()
                return ("SIGHUP: reloading" in lines and
                        reloaded in lines[lines.index("SIGHUP: reloading"):])
            wait_until(after_hangup, "the reload after SIGHUP")
            self.assertEqual(decide(ql, "web", "203.0.113.9:1"), ALLOWED)
            for n in range(2, 5):
                ql.signal(signal.SIGHUP)
                wait_until(lambda: ql.log_lines().count("SIGHUP: reloading") == n,
                           "SIGHUP number %d answered" % n)
            self.assertIsNone(ql.proc.poll())
            self.assertEqual(decide(ql, "web", "203.0.113.9:1"), ALLOWED)

    def test_bad_edit_keeps_the_last_good_policy_and_is_never_overwritten(self):
        with Quaylock(policy={"proxies": {"web": rule("203.0.113.7")}}) as ql:
            c = ConsoleClient(ql)
            bad = '{"proxies": {"web": {"ips": ["203.0.113.7"], "ipWhitelist": tru'
            write(ql.policy_path(), bad)
            line = ql.wait_log(lambda l: l.startswith("not reloaded"))
            self.assertEqual(line, "not reloaded, the last good policy stays in force: parse %s: "
                             "unexpected end of JSON input" % ql.policy_path())
            self.assertEqual(decide(ql, "web", "203.0.113.9:1"), REFUSED)
            self.assertEqual(decide(ql, "web", "203.0.113.7:1"), ALLOWED)
            # A console change refuses rather than overwrite the edit.
            status, _, body = c.post("/api/ip/add", {"name": "web", "ip": "203.0.113.9"})
            error = json.loads(body)["error"]
            self.assertIn("parse " + ql.policy_path(), error)
            self.assertEqual(decide(ql, "web", "203.0.113.9:1"), REFUSED)
            with open(ql.policy_path()) as f:
                self.assertEqual(f.read(), bad)
            # Logged once, however often it is checked: two settings edits,
            # each seen by a periodic check, make sure that a whole check ran
            # after the line was logged. (Renamed into place, so that no
            # check reads a file half written.)
            reloaded = "reloaded " + ql.settings_path()
            for text in ('{"strictUnlisted": false}', '{"strictUnlisted": false }'):
                seen = ql.log_lines().count(reloaded)
                write(ql.settings_path() + ".new", text)
                os.rename(ql.settings_path() + ".new", ql.settings_path())
                wait_until(lambda: ql.log_lines().count(reloaded) > seen,
                           "the settings edit reloaded")
            self.assertEqual(sum(l.startswith("not reloaded") for l in ql.log_lines()), 1)
            # Settings live in the other file and may still change.
            self.assertTrue(c.json("POST", "/api/settings", {"strictUnlisted": True})["ok"])

    def test_good_edit_then_console_change_keeps_both(self):
        with Quaylock(env={"GEO_DISABLE": "1"},
                      policy={"proxies": {"web": rule("203.0.113.7")}}) as ql:
            c = ConsoleClient(ql)
            write(ql.policy_path(), json.dumps({"proxies": {"web": rule("203.0.113.7"),
                                                            "hand": rule("198.51.100.1")}}))
            # At once, before any periodic check can have run.
            self.assertTrue(c.json("POST", "/api/ip/add", {"name": "web", "ip": "203.0.113.9"})["ok"])
            with open(ql.policy_path()) as f:
                stored = json.load(f)["proxies"]
            self.assertEqual([e["ip"] for e in stored["hand"]["ips"]], ["198.51.100.1"])
            self.assertEqual([e["ip"] for e in stored["web"]["ips"]], ["203.0.113.7", "203.0.113.9"])
            self.assertEqual(decide(ql, "hand", "198.51.100.1:1"), ALLOWED)


if __name__ == "__main__":
    unittest.main()
