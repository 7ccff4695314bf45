"""Several instances sharing one policy in etcd: real three-member clusters
on loopback (tests/e2e/etcd_cluster.py) and two or three instances of the
binary. Every wait is on a condition, never a fixed sleep."""
import contextlib
import datetime
import json
import os
import signal
import threading
import time
import unittest

from etcd_cluster import EtcdCluster, installed
from harness import ConsoleClient, Quaylock, decide, fetch, wait_until

PREFIX = "/ql-test/"
SETTINGS_KEY = PREFIX + "settings"
UNAVAILABLE = "policy store unavailable: "
# The refusals a storm may meet: etcd out of reach, or losing the race to
# the other instance every time it was tried.
REFUSALS = (UNAVAILABLE, "change refused: other instances kept changing the stored policy")
# A change sent whose outcome etcd did not tell: in force later, or never.
UNKNOWN = "outcome unknown: the change may or may not be in force ("


def allowed(ql, proxy, ip):
    return not decide(ql, proxy, ip + ":1000")["reject"]


def rules_of(ql):
    return {r["proxyName"]: r for r in ConsoleClient(ql).json("GET", "/api/list")["rules"]}


def stored_rules(cluster):
    """The rules the rules' keys hold (each must always parse)."""
    return cluster.rules(PREFIX)


class Instances(contextlib.ExitStack):
    """Instances of the binary on one cluster, stopped at the end."""

    def __init__(self, cluster, metrics=False):
        super().__init__()
        self.cluster = cluster
        self.metrics = metrics

    def start(self, n=1, wait=True, **kw):
        out = []
        extra = kw.pop("env", {})
        for _ in range(n):
            env = {"ETCD_ENDPOINTS": self.cluster.endpoints(), "ETCD_PREFIX": PREFIX,
                   "GEO_DISABLE": "1", **extra}
            if self.metrics:
                env["METRICS_ADDR"] = "127.0.0.1:0"
            out.append(self.enter_context(Quaylock(env=env, wait=False, **kw)))
        if wait:
            for ql in out:
                ql.wait_ready()
        return out

    def readyz(self, ql):
        return fetch(ql.metrics_port, "/readyz")


def add_rule(ql, name, ip):
    """Adds a rule holding one address through the console; its reply."""
    status, _, body = ConsoleClient(ql).post(
        "/api/rule/add", {"name": name, "ips": [ip], "ipWhitelist": True})
    assert status == 200, (status, body)
    return json.loads(body)


def whole(rule, ip):
    """A rule stored by add_rule: its address and a token, never a part."""
    return [e["ip"] for e in rule.get("ips", [])] == [ip] and len(rule.get("token", "")) == 48


def add_numbered_rule(ql, tag, i):
    return add_rule(ql, f"{tag}-{i}", ip_of(tag, i))


def add_entry(ql, tag, i):
    """Adds one more address to the rule named `tag`."""
    status, _, body = ConsoleClient(ql).post("/api/ip/add", {"name": tag, "ip": ip_of(tag, i)})
    assert status == 200, (status, body)
    return json.loads(body)


def storm(ql, tag, count, results, change=add_entry, kill_at=None, kill=None, answered=None,
          wait_at=None, wait=None):
    """Makes `count` changes "<tag>-<i>" one after the other; results[name] is
    True when acknowledged, else the error, and answered[name] when (on the
    monotonic clock). Calls kill() before change number kill_at, and waits for
    the event `wait` before change number wait_at."""
    for i in range(count):
        if kill_at is not None and i == kill_at:
            kill()
        if wait_at is not None and i == wait_at:
            wait.wait(timeout=60)
        name = f"{tag}-{i}"
        try:
            reply = change(ql, tag, i)
            results[name] = True if reply.get("ok") else reply.get("error")
        except (OSError, AssertionError) as e:
            results[name] = repr(e)
        if answered is not None:
            answered[name] = time.monotonic()


def entries(rules, tag):
    return {e["ip"] for e in rules.get(tag, {}).get("ips", [])}


def ip_of(tag, i):
    return f"10.{len(tag)}.{i // 250}.{i % 250}"


def tcp_to(ports, pid=None):
    """The TCP sockets of this host to or from one of `ports` (of the
    process `pid` alone when given): (state, local port, remote port)."""
    inodes = None
    if pid is not None:
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
    out = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, remote = (int(a.rsplit(":", 1)[1], 16) for a in fields[1:3])
                if (local in ports or remote in ports) and (inodes is None or fields[9] in inodes):
                    out.append((fields[3], local, remote))
    return out


TIME_WAIT = "06"
ESTABLISHED = "01"


@unittest.skipUnless(installed(), "etcd is not installed (Debian packages etcd-server, "
                                  "etcd-client; make test installs them)")
class SharedPolicy(unittest.TestCase):
    def test_a_change_on_one_instance_is_in_force_on_the_others(self):
        with EtcdCluster(members=3) as cluster, Instances(cluster) as group:
            a, b, c = group.start(3)
            ca = ConsoleClient(a)
            # Each step on A (or B), then what B and C must decide and list.
            steps = [
                (a, "/api/rule/add", {"name": "web", "ips": ["203.0.113.7"], "ipWhitelist": True},
                 lambda q: allowed(q, "web", "203.0.113.7") and "web" in rules_of(q)),
                (a, "/api/ip/add", {"name": "web", "ip": "203.0.113.8"},
                 lambda q: allowed(q, "web", "203.0.113.8")),
                (b, "/api/ip/remove", {"name": "web", "ip": "203.0.113.7"},
                 lambda q: not allowed(q, "web", "203.0.113.7")),
                (a, "/api/settings", {"strictUnlisted": True},
                 lambda q: not allowed(q, "unlisted", "198.51.100.1")),
                (b, "/api/rule/remove", {"name": "web"},
                 lambda q: "web" not in rules_of(q)),
            ]
            for ql, path, body, in_force in steps:
                with self.subTest(path=path, body=body):
                    self.assertEqual(ConsoleClient(ql).json("POST", path, body)["ok"], True)
                    for other in (a, b, c):
                        wait_until(lambda: in_force(other), f"{path} in force on every instance",
                                   timeout=10)
            # What came from another instance is recorded as taken from etcd.
            self.assertTrue(any(line.startswith("change: policy.reload by etcd: web: ")
                                for line in c.log_lines()), c.log())
            # The keys hold the files' JSON: what a save of the files writes.
            self.assertEqual(json.loads(cluster.get(SETTINGS_KEY))["strictUnlisted"], True)
            self.assertEqual(stored_rules(cluster), {})
            self.assertEqual(ca.json("GET", "/api/list"), {"rules": []})
            # The history compacted under the watches: they carry on. (A watch
            # that has to start from a compacted revision reads the keys again:
            # see tests/store/etcd_documents_test.cc, which can hold one back.)
            cluster.compact()
            add_rule(c, "after-compaction", "203.0.113.9")
            for other in (a, b, c):
                wait_until(lambda: allowed(other, "after-compaction", "203.0.113.9"),
                           "a change after the compaction on every instance", timeout=10)

    def test_changes_go_on_the_connections_kept_to_etcd(self):
        with EtcdCluster(members=3) as cluster, Instances(cluster) as group:
            (a,) = group.start(1)
            add_rule(a, "web", "203.0.113.7")
            ports = set(cluster.client_ports)
            # A connection closed by either side stays a while in TIME_WAIT:
            # the changes and their audit lines open (and close) none.
            closed_before = sum(1 for t in tcp_to(ports) if t[0] == TIME_WAIT)
            for i in range(30):
                add_entry(a, "web", i)
            closed = sum(1 for t in tcp_to(ports) if t[0] == TIME_WAIT) - closed_before
            self.assertLess(closed, 10)
            # A few kept per member, and the watches.
            kept = [t for t in tcp_to(ports, a.proc.pid) if t[0] == ESTABLISHED]
            self.assertLessEqual(len(kept), 3 * 4 + 4, kept)
            self.assertEqual(len(entries(rules_of(a), "web")), 31)

    def test_a_storm_from_two_instances_keeps_every_acknowledged_change(self):
        with EtcdCluster(members=3) as cluster, Instances(cluster) as group:
            a, b = group.start(2)
            for ql, tag in ((a, "a"), (b, "b")):
                add_rule(ql, tag, "203.0.113.1")
            results = {}
            threads = [threading.Thread(target=storm, args=(ql, tag, 200, results))
                       for ql, tag in ((a, "a"), (b, "b"))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            # A change may be refused after losing every race; none is lost.
            refused = {n: r for n, r in results.items() if r is not True}
            for error in refused.values():
                self.assertTrue(error.startswith(REFUSALS[1]), error)
            self.assertLess(len(refused), 40, refused)
            stored = stored_rules(cluster)
            for tag in ("a", "b"):
                acknowledged = {ip_of(tag, i) for i in range(200) if results[f"{tag}-{i}"] is True}
                self.assertEqual(entries(stored, tag) - {"203.0.113.1"}, acknowledged, tag)
                for ql in (a, b):
                    wait_until(lambda: entries(rules_of(ql), tag) == entries(stored, tag),
                               "every acknowledged change listed on both")

    def test_two_administrators_at_the_same_moment_both_keep_their_change(self):
        with EtcdCluster(members=3) as cluster, Instances(cluster) as group:
            a, b = group.start(2)
            for i in range(10):
                start = threading.Barrier(2)
                results = {}

                def one(ql, name):
                    start.wait()
                    results[name] = add_rule(ql, name, "203.0.113.7")["ok"]

                threads = [threading.Thread(target=one, args=(ql, f"{tag}{i}"))
                           for ql, tag in ((a, "a"), (b, "b"))]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual(results, {f"a{i}": True, f"b{i}": True})
            for ql in (a, b):
                wait_until(lambda: len(rules_of(ql)) == 20, "both changes of each pair on both")

    def test_the_leader_killed_during_a_storm_loses_no_acknowledged_change(self):
        with EtcdCluster(members=3) as cluster, Instances(cluster) as group:
            a, b = group.start(2)
            for ql, tag in ((a, "a"), (b, "b")):
                add_rule(ql, tag, "203.0.113.1")
            results, answered = {}, {}
            killed = []
            gone = threading.Event()

            def kill_leader():
                cluster.kill(cluster.leader())
                killed.append(time.monotonic())
                gone.set()

            # b holds its second half until the leader is gone, so that both
            # storms go on after the election however fast b is.
            threads = [threading.Thread(target=storm, args=(a, "a", 100, results),
                                        kwargs={"kill_at": 30, "kill": kill_leader,
                                                "answered": answered}),
                       threading.Thread(target=storm, args=(b, "b", 100, results),
                                        kwargs={"answered": answered, "wait_at": 50,
                                                "wait": gone})]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(len(killed), 1)
            for error in (r for r in results.values() if r is not True):
                self.assertTrue(error.startswith(REFUSALS + (UNKNOWN,)), error)
            # Acknowledged: stored. Refused: never stored. Unknown: stored or
            # not (the member may have committed it before it went), but
            # whole, as the key always is.
            stored = stored_rules(cluster)
            for tag in ("a", "b"):
                acknowledged = {ip_of(tag, i) for i in range(100) if results[f"{tag}-{i}"] is True}
                self.assertLessEqual(acknowledged, entries(stored, tag), tag)
                refused = {ip_of(tag, i) for i in range(100)
                           if results[f"{tag}-{i}"] is not True
                           and results[f"{tag}-{i}"].startswith(REFUSALS)}
                self.assertFalse(refused & entries(stored, tag), tag)
                # The storm went on after the election.
                self.assertTrue(any(r is True and n.startswith(tag) and answered[n] > killed[0]
                                    for n, r in results.items()), tag)
                for ql in (a, b):
                    wait_until(lambda: entries(rules_of(ql), tag) == entries(stored, tag),
                               "both list what is stored")

    def test_etcd_down_keeps_deciding_refuses_changes_and_comes_back(self):
        with EtcdCluster(members=3) as cluster, Instances(cluster, metrics=True) as group:
            a, b = group.start(2)
            add_rule(a, "web", "203.0.113.7")
            for ql in (a, b):
                wait_until(lambda: allowed(ql, "web", "203.0.113.7"), "the rule on both")
                wait_until(lambda: group.readyz(ql) == (200, "ready\n"), "ready")

            cluster.stop_all()
            for ql in (a, b):
                # It may first say the policy may be stale: the probe of its
                # member can fail before the watch's stream ends.
                wait_until(lambda: (lambda r: r[0] == 503 and r[1].startswith(UNAVAILABLE))(
                    group.readyz(ql)), "/readyz not ready: store unavailable", timeout=30)
                problems = ConsoleClient(ql).json("GET", "/api/status")["problems"]
                self.assertEqual([p["kind"] for p in problems], ["store"])
                # The banner says it briefly; the full cause comes apart.
                store = problems[0]
                since = datetime.datetime.strptime(store["since"], "%Y-%m-%dT%H:%M:%SZ")
                self.assertTrue(store["message"].startswith(
                    f"policy store unreachable since {since:%H:%M} (3 members tried); "), store)
                self.assertNotIn("127.0.0.1", store["message"])
                self.assertTrue(store["detail"].startswith("etcd"), store)
                self.assertTrue(any(UNAVAILABLE + "etcd" in line for line in ql.log_lines()))
                # Decisions go on from the last policy.
                self.assertTrue(allowed(ql, "web", "203.0.113.7"))
                self.assertFalse(allowed(ql, "web", "203.0.113.8"))
                # Changes are refused, and nothing of them is applied.
                for path, body in (("/api/ip/add", {"name": "web", "ip": "203.0.113.8"}),
                                   ("/api/rule/remove", {"name": "web"}),
                                   ("/api/settings", {"strictUnlisted": True})):
                    reply = ConsoleClient(ql).json("POST", path, body)
                    self.assertFalse(reply["ok"], path)
                    self.assertTrue(reply["error"].startswith(UNAVAILABLE), reply)
                self.assertFalse(allowed(ql, "web", "203.0.113.8"))
                self.assertIn("web", rules_of(ql))

            cluster.start_all()
            # A change made meanwhile by hand is picked up...
            policy = {"proxies": {"web": {"ips": [{"ip": "203.0.113.9"}], "ipWhitelist": True}}}
            cluster.etcdctl("put", PREFIX + "rules/web", json.dumps(policy["proxies"]["web"]))
            for ql in (a, b):
                wait_until(lambda: allowed(ql, "web", "203.0.113.9"), "the hand edit in force")
                wait_until(lambda: group.readyz(ql) == (200, "ready\n"), "ready again")
                self.assertEqual(ConsoleClient(ql).json("GET", "/api/status")["problems"], [])
            # ...and changes work again without a restart.
            self.assertEqual(ConsoleClient(b).json(
                "POST", "/api/ip/add", {"name": "web", "ip": "203.0.113.10"})["ok"], True)
            wait_until(lambda: allowed(a, "web", "203.0.113.10"), "B's change on A")
            self.assertFalse(allowed(a, "web", "203.0.113.7"))
            for ql in (a, b):
                self.assertTrue(any(UNAVAILABLE in line for line in ql.log_lines()))
                self.assertTrue(any(line.startswith("policy store available again")
                                    for line in ql.log_lines()))

    def test_an_instance_killed_mid_change_leaves_the_change_whole_or_absent(self):
        with EtcdCluster(members=3) as cluster, Instances(cluster) as group:
            (a,) = group.start(1)
            results = {}
            done = threading.Event()

            def changes():
                storm(a, "k", 1000, results, change=add_numbered_rule)
                done.set()

            t = threading.Thread(target=changes)
            t.start()
            wait_until(lambda: len(results) >= 20, "changes under way")
            os.kill(a.proc.pid, signal.SIGKILL)
            t.join()
            stored = stored_rules(cluster)
            for name, result in results.items():
                i = int(name.split("-")[1])
                if result is True:
                    self.assertTrue(whole(stored.get(name, {}), ip_of("k", i)), name)
                elif name in stored:
                    self.assertTrue(whole(stored[name], ip_of("k", i)), name)
            self.assertTrue(set(stored) <= set(results))
            # Another instance starts from what is stored.
            (b,) = group.start(1)
            self.assertEqual(set(rules_of(b)), set(stored))


@unittest.skipUnless(installed(), "etcd is not installed (Debian packages etcd-server, "
                                  "etcd-client; make test installs them)")
class StartUp(unittest.TestCase):
    def test_two_instances_starting_together_import_their_files_once(self):
        with EtcdCluster(members=3) as cluster, Instances(cluster) as group:
            raw = {name: json.dumps({"proxies": {name: {"ips": [{"ip": "203.0.113.7"}],
                                                        "ipWhitelist": True}}}, indent=1)
                   for name in ("from-a", "from-b")}
            (a,) = group.start(1, wait=False, raw_policy=raw["from-a"],
                               raw_settings='{"strictUnlisted": true}')
            (b,) = group.start(1, wait=False, raw_policy=raw["from-b"])
            for ql in (a, b):
                ql.wait_ready()
            imported = [(ql, line) for ql in (a, b) for line in ql.log_lines()
                        if line.startswith("imported ")]
            importer = imported[0][0]
            self.assertEqual([line for _, line in imported],
                             [f"imported {importer.policy_path()} and {importer.settings_path()} "
                              f"into etcd: 1 rules, one key each under {PREFIX}rules/"
                              if importer is a else
                              f"imported {importer.policy_path()} into etcd: 1 rules, one key "
                              f"each under {PREFIX}rules/"])
            # The importer's rules, in force on both.
            name = "from-a" if importer is a else "from-b"
            self.assertEqual([(n, [e["ip"] for e in r["ips"]])
                              for n, r in stored_rules(cluster).items()],
                             [(name, ["203.0.113.7"])])
            for ql in (a, b):
                self.assertEqual(set(rules_of(ql)), {name})
            # Once stored, the files are no longer read.
            (c,) = group.start(1, raw_policy=raw["from-b"] if importer is a else raw["from-a"])
            self.assertEqual(set(rules_of(c)), {name})
            self.assertFalse(any(l.startswith("imported ") for l in c.log_lines()))
            # The settings are in etcd, so no settings file is named; the audit
            # file is still the instance's own.
            lines = c.log_lines()
            self.assertTrue(lines[2].startswith("Policy store: etcd "), lines)
            self.assertFalse(any(l.startswith("Settings file:") for l in lines), lines)
            self.assertIn("Audit file: " + os.path.join(c.data_dir, "audit.log"), lines)

    def test_a_key_that_cannot_be_used_stops_the_start(self):
        with EtcdCluster(members=3) as cluster, Instances(cluster) as group:
            cases = [
                (PREFIX + "rules/web", '{"token":abc}',
                 f"not starting: parse etcd {PREFIX}rules/web: invalid character "),
                (SETTINGS_KEY, '{"strictUnlisted":"yes"}',
                 f"not starting: parse etcd {SETTINGS_KEY}: json: cannot unmarshal string "),
                # Another version's way of keeping the policy.
                (PREFIX + "layout", "3",
                 f'not starting: etcd key {PREFIX}layout holds layout "3", which this version '
                 'does not know (it keeps the policy as layout 2)'),
            ]
            # The prefix in layout 2 first: an empty one would be set up afresh.
            (ql,) = group.start(1)
            ql.stop()
            for key, value, line in cases:
                with self.subTest(key=key):
                    before = cluster.get(key)
                    cluster.put(key, value)
                    (ql,) = group.start(1, wait=False)
                    self.assertEqual(ql.proc.wait(timeout=60), 1)
                    self.assertTrue(ql.log_lines()[-1].startswith(line), ql.log())
                    if before is None:
                        cluster.etcdctl("del", key)
                    else:
                        cluster.put(key, before)


if __name__ == "__main__":
    unittest.main()
