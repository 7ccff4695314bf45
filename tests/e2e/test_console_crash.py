"""Crash safety through the console API: the binary is killed (SIGKILL) at
random moments while clients add and remove rules and addresses; after each
restart the policy file loads and every change answered ok is there."""
import json
import os
import random
import shutil
import tempfile
import threading
import time
import unittest

from harness import ConsoleClient, Quaylock

OK = b'{"ok":true}\n'


class Client(threading.Thread):
    """Edits rules of its own; `known` holds what an ok reply promised."""

    def __init__(self, ql, prefix, seed):
        super().__init__(daemon=True)
        self.c = ConsoleClient(ql)
        self.prefix = prefix
        self.rng = random.Random(seed)
        self.known = {}        # name -> set of addresses, or None: removed
        self.uncertain = set()  # names with a request that got no answer
        self.stop = False

    def step(self, name):
        state = self.known.get(name)
        if state is None:
            return "/api/rule/add", {"name": name}, set()
        choice = self.rng.random()
        if choice < 0.15:
            return "/api/rule/remove", {"name": name}, None
        ip = "203.0.113.%d" % self.rng.randrange(1, 30)
        if ip in state and choice < 0.5:
            return "/api/ip/remove", {"name": name, "ip": ip}, state - {ip}
        return "/api/ip/add", {"name": name, "ip": ip}, state | {ip}

    def run(self):
        names = ["%s-%d" % (self.prefix, i) for i in range(4)]
        while not self.stop:
            name = self.rng.choice([n for n in names if n not in self.uncertain] or names)
            path, body, after = self.step(name)
            self.uncertain.add(name)
            try:
                status, _, reply = self.c.post(path, body)
            except OSError:
                return  # killed mid-request: this change may or may not be there
            if status == 200 and reply in (OK, b'{"ok":true,"token":""}\n'):
                self.known[name] = after
                self.uncertain.discard(name)


class CrashSafety(unittest.TestCase):
    def test_sigkill_loses_no_acknowledged_change(self):
        data = tempfile.mkdtemp(prefix="quaylock-crash-")
        rng = random.Random(8)
        known = {}
        try:
            for round_ in range(4):
                ql = Quaylock(env={"GEO_DISABLE": "1"}, data_dir=data).start()
                try:
                    rules = {}
                    if os.path.exists(ql.policy_path()):
                        with open(ql.policy_path()) as f:
                            rules = json.load(f)["proxies"]  # must parse
                    for name, ips in known.items():
                        if ips is None:
                            self.assertNotIn(name, rules, (round_, name))
                        else:
                            self.assertIn(name, rules, (round_, name))
                            got = {e["ip"] for e in rules[name].get("ips") or []}
                            self.assertEqual(got, ips, (round_, name))
                    clients = [Client(ql, "r%dc%d" % (round_, i), rng.random()) for i in range(4)]
                    for c in clients:
                        c.start()
                    time.sleep(rng.uniform(0.5, 1.5))
                    ql.proc.kill()
                    ql.proc.wait()
                    for c in clients:
                        c.stop = True
                        c.join(timeout=30)
                        for name, state in c.known.items():
                            if name not in c.uncertain:
                                known[name] = state
                    self.assertTrue(any(c.known for c in clients), "no change was answered")
                finally:
                    ql.__exit__(None, None, None)
        finally:
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
