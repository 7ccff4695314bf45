"""The policy in etcd as one key per rule: the keys a fresh prefix gets and
the keys each change writes, the migration of a prefix that holds the whole
policy in one key (by one instance of several starting together, and after
the migrating one was killed), races between instances on one rule and on
different ones (a name added twice, a rule changed while removed), a rule
too large for one etcd request, and an instance killed while it writes a
large rule. Real three-member clusters on loopback (tests/e2e/etcd_cluster.py);
every wait is on a condition, but for the moments an instance is killed at."""
import base64
import contextlib
import hashlib
import http.client
import json
import os
import select
import signal
import subprocess
import threading
import time
import unittest

from etcd_cluster import ETCDCTL, EtcdCluster, installed
from harness import LISTENING_LINE, ConsoleClient, fetch, wait_until
from test_etcd_store import (PREFIX, SETTINGS_KEY, Instances, add_rule, allowed, entries, ip_of,
                             rules_of)
from test_metrics import samples

LAYOUT_KEY = PREFIX + "layout"
# The whole policy in layout 1; a marker in layout 2.
POLICY_KEY = PREFIX + "policy"
# Held by the instance that migrates, under a lease.
MIGRATING_KEY = PREFIX + "migrating"
RULES = PREFIX + "rules/"
# Keys under the prefix that are not the policy: shared sessions, sign-in
# counters, the audit trail and the access requests with their secret.
NOT_POLICY = ("audit/", "sessions/", "signin/", "requests/")
MIGRATED = f"migrated etcd prefix {PREFIX} from layout 1 to layout 2"
SAFE = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-")
TOO_LARGE = "etcd accepts at most"
# Entries of a large rule that still fits in one etcd request (1.5 MiB) with
# each entry's time added, even indented.
BIG_RULE = 8000


def rule_key(name):
    """The key of a rule: bytes other than letters, digits and . _ - as %XX."""
    return RULES + "".join(chr(b) if b in SAFE else "%%%02X" % b for b in name.encode())


def policy_keys(cluster):
    """{key: (mod_revision, value)} of every policy key under the prefix, as
    etcdctl lists them."""
    listed = json.loads(cluster.etcdctl("get", PREFIX, "--prefix", "-w", "json"))
    out = {}
    for kv in listed.get("kvs", []):
        key = base64.b64decode(kv["key"]).decode()
        if not key[len(PREFIX):].startswith(NOT_POLICY):
            out[key] = (int(kv["mod_revision"]), base64.b64decode(kv.get("value", "")).decode())
    return out


def stored_rule(keys, name):
    """The rule as its key holds it (the value of proxies[name] in a policy file)."""
    return json.loads(keys[rule_key(name)][1])


def changed_keys(before, after):
    """Keys written or created between two listings, and keys deleted."""
    written = {k for k in after if k not in before or after[k][0] != before[k][0]}
    return written, set(before) - set(after)


def file_rule(name, ips, **switches):
    """A rule in the form the service writes to a policy file, so that it
    reads back the same from its key."""
    return {"ips": [{"ip": ip, "addedAt": "2026-12-01T10:00:00Z"} for ip in ips],
            "token": hashlib.sha256(name.encode()).hexdigest()[:48], **switches}


def metric(ql, name):
    """The sum of a counter's samples on the instance's /metrics page (it must be there)."""
    page = samples(fetch(ql.metrics_port, "/metrics")[1])
    found = [v for (n, _), v in page.items() if n == name]
    assert found, f"{name} not on /metrics"
    return sum(found)


def audit_actions(ql, action):
    path = os.path.join(ql.data_dir, "audit.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [e for e in map(json.loads, filter(str.strip, f)) if e["action"] == action]


@contextlib.contextmanager
def watching(cluster, prefix):
    """An etcdctl watch on the keys under `prefix` from the next revision
    (so that it sees a write however late it connects); yields a function
    that tells whether any was written yet, waiting at most `timeout`."""
    watch = subprocess.Popen([ETCDCTL, f"--endpoints={cluster.endpoints()}", "watch", "--prefix",
                              prefix, f"--rev={cluster.revision() + 1}"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env={**os.environ, "ETCDCTL_API": "3"})
    try:
        yield lambda timeout=0.02: bool(select.select([watch.stdout], [], [], timeout)[0])
    finally:
        watch.kill()
        watch.wait()
        watch.stdout.close()


def change(ql, path, body):
    return ConsoleClient(ql).json("POST", path, body)


def at_once(*calls):
    """Sends each (instance, path, body) change from a thread of its own, all
    released together; their replies in order."""
    start = threading.Barrier(len(calls))
    replies = [None] * len(calls)

    def send(k, ql, path, body):
        start.wait(timeout=60)
        replies[k] = change(ql, path, body)

    threads = [threading.Thread(target=send, args=(k, *call)) for k, call in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return replies


class Layout2Case(unittest.TestCase):
    def assertLayout2(self, keys, rules, settings):
        """The prefix holds exactly the layout, the settings, the marker and one key per rule."""
        self.assertEqual(set(keys), {LAYOUT_KEY, SETTINGS_KEY, POLICY_KEY} |
                         {rule_key(n) for n in rules})
        self.assertEqual(keys[LAYOUT_KEY][1], "2")
        marker = keys[POLICY_KEY][1]
        self.assertIn("layout 2", marker)
        with self.assertRaises(ValueError):  # an older version refuses to start on it
            json.loads(marker)
        self.assertEqual(json.loads(keys[SETTINGS_KEY][1]), settings)
        for name, rule in rules.items():
            self.assertEqual(stored_rule(keys, name), rule, name)


@unittest.skipUnless(installed(), "etcd is not installed (Debian packages etcd-server, "
                                  "etcd-client; make test installs them)")
class Keys(Layout2Case):
    def test_a_fresh_prefix_keeps_one_key_per_rule_and_a_change_writes_only_its_own(self):
        web = file_rule("web", ["203.0.113.7"], ipWhitelist=True)
        settings = {"strictUnlisted": False, "adminIPs": [], "trustedProxies": []}
        with EtcdCluster(members=3) as cluster, Instances(cluster) as group:
            (a,) = group.start(1, policy={"proxies": {"web": web}}, settings=settings)
            self.assertLayout2(policy_keys(cluster), {"web": web}, settings)
            (b,) = group.start(1)  # follows each change through its watch
            seen = lambda ql: (rules_of(ql), ConsoleClient(ql).json("GET", "/api/settings"))

            odd = "my web/α"
            steps = [
                ("/api/rule/add", {"name": odd, "ips": ["203.0.113.9"], "ipWhitelist": True},
                 {rule_key(odd)}, set()),
                ("/api/ip/add", {"name": "web", "ip": "203.0.113.8"}, {rule_key("web")}, set()),
                ("/api/settings", {"strictUnlisted": True}, {SETTINGS_KEY}, set()),
                ("/api/rule/remove", {"name": odd}, set(), {rule_key(odd)}),
            ]
            for path, body, written, deleted in steps:
                with self.subTest(path=path):
                    before = policy_keys(cluster)
                    self.assertEqual(change(a, path, body)["ok"], True)
                    after = policy_keys(cluster)
                    self.assertEqual(changed_keys(before, after), (written, deleted))
                    if path == "/api/rule/add":
                        self.assertEqual(rule_key(odd), RULES + "my%20web%2F%CE%B1")
                        rule = stored_rule(after, odd)
                        self.assertEqual([e["ip"] for e in rule["ips"]], ["203.0.113.9"])
                        self.assertEqual((rule["ipWhitelist"], len(rule["token"])), (True, 48))
                        self.assertTrue(allowed(a, odd, "203.0.113.9"))
                    wait_until(lambda: seen(b) == seen(a), "the change on B")
            keys = policy_keys(cluster)
            self.assertEqual([e["ip"] for e in stored_rule(keys, "web")["ips"]],
                             ["203.0.113.7", "203.0.113.8"])
            self.assertIs(json.loads(keys[SETTINGS_KEY][1])["strictUnlisted"], True)


def layout1_rules(count):
    """Rules of many names, among them two that would share a key if "%"
    were not escaped itself ("x%41" and "xA"), and an open one."""
    rules = {}
    for i in range(count):
        name = ("r%d" % i, "web %d/ü" % i, "r%%%d" % i)[i % 3]
        rules[name] = file_rule(name, [ip_of("m", i)], ipWhitelist=True)
    rules["x%41"] = file_rule("x%41", ["198.51.100.1"], ipWhitelist=True)
    rules["xA"] = file_rule("xA", ["198.51.100.2"], ipWhitelist=True)
    rules["open"] = file_rule("open", [], openAccess=True)
    return rules


@unittest.skipUnless(installed(), "etcd is not installed (Debian packages etcd-server, "
                                  "etcd-client; make test installs them)")
class Migration(Layout2Case):
    SETTINGS = {"strictUnlisted": True}

    def put_layout1(self, cluster, rules):
        # Through the gateway: the policy is longer than a command-line argument may be.
        cluster.put(POLICY_KEY, json.dumps({"proxies": rules}, indent=1))
        cluster.put(SETTINGS_KEY, json.dumps(self.SETTINGS))

    def assertServes(self, ql, rules):
        self.assertEqual(set(rules_of(ql)), set(rules))
        for name in ("r0", "web 1/ü", "r%2", "x%41", "xA"):
            ip = rules[name]["ips"][0]["ip"]
            self.assertTrue(allowed(ql, name, ip), name)
            self.assertFalse(allowed(ql, name, "192.0.2.1"), name)
        self.assertTrue(allowed(ql, "open", "192.0.2.1"))
        self.assertFalse(allowed(ql, "unlisted", "192.0.2.1"))  # strictUnlisted

    def test_two_instances_starting_together_migrate_once(self):
        # More rules than one etcd transaction takes (128 operations).
        rules = layout1_rules(300)
        with EtcdCluster(members=3) as cluster, Instances(cluster) as group:
            self.put_layout1(cluster, rules)
            both = group.start(2, wait=False)
            for ql in both:
                ql.wait_ready(timeout=60)
            said = [(ql, sum(MIGRATED in line for line in ql.log_lines())) for ql in both]
            self.assertEqual(sorted(n for _, n in said), [0, 1], [ql.log() for ql in both])
            migrator = next(ql for ql, n in said if n == 1)
            self.assertMigrated(cluster, both, rules)
            wait_until(lambda: audit_actions(migrator, "policy.migrate"), "the migration audited")
            self.assertEqual(sum(len(audit_actions(ql, "policy.migrate")) for ql in both), 1)
            # In the shared trail, so every instance's Activity shows it once.
            for ql in both:
                shown = wait_until(lambda: [
                    e for e in ConsoleClient(ql).json("GET", "/api/audit")["entries"]
                    if e["action"] == "policy.migrate"], "the migration in the shared trail")
                self.assertEqual([(e["actor"], e["before"]) for e in shown],
                                 [("migration", "layout 1")])
            # A later start finds layout 2 and migrates nothing.
            (c,) = group.start(1)
            self.assertServes(c, rules)
            self.assertFalse(any(MIGRATED in line for line in c.log_lines()))
            self.assertEqual(rules_of(c), rules_of(migrator))

    def assertMigrated(self, cluster, instances, rules):
        self.assertLayout2(policy_keys(cluster), rules, self.SETTINGS)
        for ql in instances:
            self.assertServes(ql, rules)
        lists = [ConsoleClient(ql).json("GET", "/api/list") for ql in instances]
        for listed in lists[1:]:
            self.assertEqual(listed, lists[0])

    def test_a_migration_cut_short_by_kill_9_is_completed_by_the_next_start(self):
        rules = layout1_rules(1000)
        with EtcdCluster(members=3) as cluster, Instances(cluster) as group:
            self.put_layout1(cluster, rules)
            # Killed as soon as the first rule key is written: the migration
            # takes several transactions, and the rest were not sent.
            with watching(cluster, RULES) as written:
                (a,) = group.start(1, wait=False)
                wait_until(lambda: written() or a.proc.poll() is not None or
                           LISTENING_LINE.search(a.log()), "a rule key or the start")
                os.kill(a.proc.pid, signal.SIGKILL)
                a.proc.wait()
                self.assertTrue(written(), "no rule key written:\n" + a.log())
            listed = json.loads(cluster.etcdctl("get", MIGRATING_KEY, "-w", "json"))
            if listed.get("kvs"):
                # Cut short: the prefix still reads as layout 1, all of it,
                # and the dead instance's claim holds only under its lease.
                keys = policy_keys(cluster)
                self.assertNotIn(LAYOUT_KEY, keys)
                self.assertEqual(json.loads(keys[POLICY_KEY][1]), {"proxies": rules})
                lease = int(listed["kvs"][0].get("lease", 0))
                self.assertNotEqual(lease, 0)
                (b,) = group.start(1, wait=False)
                b.wait_log(lambda line: f"another instance is migrating etcd prefix {PREFIX}"
                           in line)
                # As when its time runs out, without waiting for it.
                cluster.etcdctl("lease", "revoke", "%x" % lease)
            else:
                (b,) = group.start(1, wait=False)
            # The next instance completes the migration.
            b.wait_ready(timeout=60)
            self.assertTrue(any(MIGRATED in line for line in b.log_lines()), b.log())
            self.assertMigrated(cluster, [b], rules)


@unittest.skipUnless(installed(), "etcd is not installed (Debian packages etcd-server, "
                                  "etcd-client; make test installs them)")
class Races(unittest.TestCase):
    def test_changes_at_the_same_moment_on_two_instances(self):
        with EtcdCluster(members=3) as cluster, Instances(cluster, metrics=True) as group:
            a, b = group.start(2)
            for tag in ("a", "b", "c"):
                add_rule(a, tag, "203.0.113.1")
            wait_until(lambda: set(rules_of(b)) == {"a", "b", "c"}, "the rules on B")
            count = 50
            # Each pair of changes is sent at once, one through each instance.
            cases = [("different rules", ((a, "a", 0), (b, "b", 0))),
                     ("one rule", ((a, "c", 0), (b, "c", 1000)))]
            for what, sides in cases:
                with self.subTest(what):
                    results = []
                    for i in range(count):
                        results += at_once(*[(ql, "/api/ip/add",
                                              {"name": tag, "ip": ip_of(tag, first + i)})
                                             for ql, tag, first in sides])
                    self.assertEqual(results, [{"ok": True}] * 2 * count)
                    conflicts = [metric(ql, "quaylock_store_conflicts_total") for ql in (a, b)]
                    if what == "different rules":
                        self.assertEqual(conflicts, [0, 0])
                    else:
                        self.assertGreaterEqual(sum(conflicts), 1)
                    want = {}
                    for _, tag, first in sides:
                        want.setdefault(tag, {"203.0.113.1"}).update(
                            ip_of(tag, i) for i in range(first, first + count))
                    keys = policy_keys(cluster)
                    for tag, ips in want.items():
                        self.assertEqual({e["ip"] for e in stored_rule(keys, tag)["ips"]}, ips)
                        for ql in (a, b):
                            wait_until(lambda: entries(rules_of(ql), tag) == ips,
                                       "every change listed on both")

            # One name added through both: one wins, whole. A rule removed
            # through one while the other adds to it: it never comes back.
            for i in range(10):
                with self.subTest("one name added through both", i=i):
                    name = f"same-{i}"
                    replies = at_once(*[(ql, "/api/rule/add", {"name": name, "ips": [ip],
                                                               "ipWhitelist": True})
                                        for ql, ip in ((a, "203.0.113.1"), (b, "203.0.113.2"))])
                    self.assertEqual(sorted(r["ok"] for r in replies), [False, True], replies)
                    self.assertIn({"ok": False, "error": "Proxy already exists"}, replies)
                    won = "203.0.113.1" if replies[0]["ok"] else "203.0.113.2"
                    stored = stored_rule(policy_keys(cluster), name)
                    self.assertEqual([e["ip"] for e in stored["ips"]], [won])
                with self.subTest("removed through one, changed through the other", i=i):
                    name = f"gone-{i}"
                    add_rule(a, name, "203.0.113.1")
                    wait_until(lambda: name in rules_of(b), "the rule on B")
                    removed, added = at_once(
                        (a, "/api/rule/remove", {"name": name}),
                        (b, "/api/ip/add", {"name": name, "ip": "203.0.113.5"}))
                    self.assertEqual(removed, {"ok": True})
                    self.assertIn(added, ({"ok": True}, {"ok": False, "error": "Unknown proxy"}))
                    self.assertNotIn(rule_key(name), policy_keys(cluster))
                    for ql in (a, b):
                        wait_until(lambda: name not in rules_of(ql), "the removal on both")

    def test_a_rule_too_large_for_etcd_is_refused_and_others_still_change(self):
        limit = 256 * 1024
        # The service's own check, or etcd's refusal when ETCD_MAX_REQUEST_BYTES
        # is set above what etcd takes.
        cases = [("checked before sending", [], {"ETCD_MAX_REQUEST_BYTES": str(limit)},
                  TOO_LARGE),
                 ("refused by etcd", [f"--max-request-bytes={limit}"], {},
                  "more than etcd accepts in one request")]
        for what, etcd_args, env, said in cases:
            with self.subTest(what), EtcdCluster(members=3, args=etcd_args) as cluster, \
                    Instances(cluster, metrics=True) as group:
                (a,) = group.start(1, env=env)
                add_rule(a, "web", "203.0.113.7")
                # Each entry is stored with its time added: well over the limit.
                ips = [ip_of("big", i) for i in range(6000)]
                reply = change(a, "/api/rule/add", {"name": "big", "ips": ips,
                                                    "ipWhitelist": True})
                self.assertIs(reply["ok"], False)
                self.assertTrue(reply["error"].startswith('change refused: rule "big" is '),
                                reply)
                self.assertIn(said, reply["error"])
                for wrong in ("unavailable", "outcome unknown"):
                    self.assertNotIn(wrong, reply["error"])
                self.assertNotIn(rule_key("big"), policy_keys(cluster))
                self.assertNotIn("big", rules_of(a))

                self.assertEqual(change(a, "/api/ip/add", {"name": "web", "ip": "203.0.113.8"}),
                                 {"ok": True})
                self.assertTrue(allowed(a, "web", "203.0.113.8"))
                too_large = ConsoleClient(a).json("GET", "/api/status")["etcd"]["tooLarge"]
                self.assertEqual(too_large["rule"], "big")
                self.assertGreater(too_large["bytes"], limit)
                self.assertEqual(metric(a, "quaylock_store_too_large_total"), 1)

    def test_kill_9_while_a_large_rule_is_written_leaves_it_old_or_new(self):
        with EtcdCluster(members=3) as cluster, Instances(cluster) as group:
            (ql,) = group.start(1)
            add_rule(ql, "web", "203.0.113.7")

            def new_rule(n, before):
                ips = [f"10.{n}.{i // 250}.{i % 250}" for i in range(BIG_RULE)]
                return f"big-{n}", "/api/rule/add", {"name": f"big-{n}", "ips": ips,
                                                     "ipWhitelist": True}, ips

            def one_more_entry(n, before):
                ips = [e["ip"] for e in stored_rule(before, "big-0")["ips"]]
                ip = f"10.200.{n}.1"
                return "big-0", "/api/ip/add", {"name": "big-0", "ip": ip}, ips + [ip]

            # Each change once not killed, to learn how long it takes; then
            # killed at moments across that time (there is no event to wait
            # for), and once as soon as etcd holds the rule, answered or not.
            for make in (new_rule, one_more_entry):
                took = None
                for n, moment in enumerate((None, 0.25, 0.6, 0.9, "stored")):
                    before = policy_keys(cluster)
                    name, path, body, ips = make(n, before)
                    body = json.dumps(body).encode()
                    reply = []

                    def send():
                        try:
                            reply.append(ql.request("POST", path, body=body)[2])
                        except (OSError, http.client.HTTPException):
                            pass  # killed before it answered

                    t = threading.Thread(target=send)
                    with watching(cluster, rule_key(name)) as stored:
                        sent = time.monotonic()
                        t.start()
                        if moment is None:
                            t.join()
                            took = time.monotonic() - sent
                            self.assertIs(json.loads(reply[0])["ok"], True)
                        else:
                            if moment == "stored":
                                self.assertTrue(stored(timeout=60), "the rule never stored")
                            else:
                                time.sleep(took * moment)
                            os.kill(ql.proc.pid, signal.SIGKILL)
                            ql.proc.wait()
                            t.join()
                    with self.subTest(change=make.__name__, moment=moment):
                        after = policy_keys(cluster)
                        # The old rule (or none) untouched, or the new one whole.
                        written, deleted = changed_keys(before, after)
                        self.assertEqual(deleted, set())
                        self.assertLessEqual(written, {rule_key(name)})
                        if moment in (None, "stored"):
                            self.assertEqual(written, {rule_key(name)})
                        acknowledged = bool(reply) and json.loads(reply[0]).get("ok") is True
                        if written or acknowledged:
                            rule = stored_rule(after, name)
                            self.assertEqual([e["ip"] for e in rule["ips"]], ips)
                            self.assertIs(rule["ipWhitelist"], True)
                        if moment is not None:
                            # A new instance starts on what is stored and serves it.
                            (ql,) = group.start(1)
                        listed = rules_of(ql)
                        self.assertEqual({rule_key(r) for r in listed},
                                         {k for k in after if k.startswith(RULES)})
                        if rule_key(name) in after:
                            self.assertEqual([e["ip"] for e in listed[name]["ips"]],
                                             [e["ip"] for e in stored_rule(after, name)["ips"]])
                            self.assertTrue(allowed(ql, name, listed[name]["ips"][-1]["ip"]))
                            self.assertFalse(allowed(ql, name, "192.0.2.1"))
                        self.assertTrue(allowed(ql, "web", "203.0.113.7"))

if __name__ == "__main__":
    unittest.main()
