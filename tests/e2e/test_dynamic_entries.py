"""DNS name entries and entries that expire, through the real binary: a local
DNS server (tests/dns/fake_dns.py) on a loopback port stands in for the
world's, and the policy is kept in files or in etcd."""
import datetime
import json
import os
import subprocess
import sys
import tempfile
import unittest

from etcd_cluster import EtcdCluster, installed
from harness import ConsoleClient, Quaylock, decide, fetch, wait_until

FAKE_DNS = os.path.join(os.path.dirname(__file__), "..", "dns", "fake_dns.py")


def allowed(ql, proxy, ip):
    host = f"[{ip}]" if ":" in ip else ip
    return not decide(ql, proxy, f"{host}:1000")["reject"]


def rfc3339(seconds_from_now):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def audit_lines(ql):
    path = os.path.join(ql.data_dir, "audit.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


class FakeDNS:
    """fake_dns.py on a free loopback port, answering from a zone the test rewrites."""

    def __init__(self, names):
        self.dir = tempfile.mkdtemp(prefix="quaylock-dns-")
        self.zone = os.path.join(self.dir, "zone.json")
        self.log = self.zone + ".log"
        self.set(names)
        self.proc = subprocess.Popen([sys.executable, FAKE_DNS, self.zone, "--log", self.log],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())

    def set(self, names):
        tmp = self.zone + ".new"
        with open(tmp, "w") as f:
            json.dump({"names": names}, f)
        os.replace(tmp, self.zone)

    def asked(self, name):
        if not os.path.exists(self.log):
            return 0
        with open(self.log) as f:
            return sum(1 for line in f if line.split()[0].rstrip(".").lower() == name)

    def env(self):
        return {"DNS_SERVERS": f"127.0.0.1:{self.port}"}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def resolved(ql):
    """The "resolved" object of each name entry of rule "home" in the console's listing."""
    rules = {r["proxyName"]: r for r in ConsoleClient(ql).json("GET", "/api/list")["rules"]}
    return {e["ip"].lower(): e["resolved"] for e in rules["home"]["ips"] if "resolved" in e}


def rule(*entries, **extra):
    return {"ips": list(entries), "ipWhitelist": True, **extra}


class NameEntries(unittest.TestCase):
    def test_names_follow_their_answers_and_fail_closed(self):
        names = {"home.example.test": {"A": ["203.0.113.7"], "AAAA": ["2001:db8::7"], "ttl": 1},
                 "gone.example.test": {"A": ["203.0.113.20"], "ttl": 1},
                 "flaky.example.test": {"A": ["203.0.113.30"], "ttl": 1},
                 "slow.example.test": "hang"}
        policy = {"proxies": {"home": rule({"ip": "Home.Example.Test"}, {"ip": "gone.example.test"},
                                           {"ip": "flaky.example.test"},
                                           {"ip": "slow.example.test"}, {"ip": "198.51.100.1"})}}
        with FakeDNS(names) as dns, Quaylock(env={**dns.env(), "GEO_DISABLE": "1",
                                                   "DNS_GRACE": "20s",
                                                   "DNS_MIN_TTL": "2s",
                                                   "METRICS_ADDR": "127.0.0.1:0"},
                                              policy=policy) as ql:
            wait_until(lambda: allowed(ql, "home", "203.0.113.7"), "the name's first answer")
            for ip, want in [("2001:db8::7", True), ("203.0.113.20", True), ("203.0.113.30", True),
                             ("198.51.100.1", True), ("203.0.113.8", False)]:
                self.assertEqual(allowed(ql, "home", ip), want, ip)
            # A server that never answers one name holds up no decision.
            wait_until(lambda: dns.asked("slow.example.test"), "the hanging question")
            self.assertTrue(allowed(ql, "home", "198.51.100.1"))

            # The answers change: in force once the (clamped) TTL runs out.
            names["home.example.test"] = {"A": ["203.0.113.8"], "ttl": 1}
            names["gone.example.test"] = "nxdomain"
            names["flaky.example.test"] = "servfail"
            dns.set(names)
            wait_until(lambda: allowed(ql, "home", "203.0.113.8"), "the new answer", timeout=60)
            self.assertFalse(allowed(ql, "home", "203.0.113.7"))
            self.assertFalse(allowed(ql, "home", "2001:db8::7"))
            # Not found: dropped at once; failing: the last answer holds for the grace.
            wait_until(lambda: not allowed(ql, "home", "203.0.113.20"), "the NXDOMAIN drop", 10)
            self.assertTrue(allowed(ql, "home", "203.0.113.30"))
            # The two are told apart in the listing, the status and the metrics.
            # The hanging question times out in its own time: wait for both.
            wait_until(lambda: [resolved(ql)[n]["state"] for n in
                                ("flaky.example.test", "slow.example.test")] == ["failing"] * 2,
                       "the failing lookups in the listing", 20)
            listed = resolved(ql)
            self.assertEqual(listed["gone.example.test"]["addresses"], [])
            self.assertEqual(listed["gone.example.test"]["state"], "gone")
            self.assertIn("since", listed["gone.example.test"])
            flaky = listed["flaky.example.test"]
            self.assertEqual(flaky["addresses"], ["203.0.113.30"])
            self.assertTrue(flaky["cause"])
            self.assertLess(flaky["since"], flaky["keptUntil"])
            self.assertEqual((listed["slow.example.test"]["addresses"],
                              listed["slow.example.test"]["state"]), ([], "failing"))
            self.assertNotIn("keptUntil", listed["slow.example.test"])
            self.assertEqual(listed["home.example.test"]["state"], "resolved")
            problems = ConsoleClient(ql).json("GET", "/api/status")["problems"]
            self.assertEqual([(p["kind"], p["names"]) for p in problems], [("dns", 2)], problems)
            self.assertTrue(problems[0]["message"].startswith(
                "DNS lookups failing for 2 names since "), problems)
            self.assertEqual(problems[0]["since"], min(flaky["since"],
                                                       listed["slow.example.test"]["since"]))
            metrics = dict(line.rsplit(" ", 1) for line in
                           fetch(ql.metrics_port, "/metrics")[1].splitlines()
                           if line.startswith("quaylock_dns_"))
            self.assertEqual({k: float(v) for k, v in metrics.items()
                              if k.startswith("quaylock_dns_names")},
                             {f'quaylock_dns_names{{state="{state}"}}': count for state, count in
                              (("pending", 0), ("resolved", 1), ("failing", 2), ("gone", 1))})
            for result in ("ok", "failing", "gone"):
                lookups = metrics[f'quaylock_dns_lookups_total{{result="{result}"}}']
                self.assertGreater(float(lookups), 0, result)
            wait_until(lambda: not allowed(ql, "home", "203.0.113.30"), "the end of the grace", 40)
            ql.wait_log(lambda log: "flaky.example.test" in log)
            self.assertTrue(allowed(ql, "home", "198.51.100.1"))
            # The file holds the names as written, nothing resolved.
            with open(ql.policy_path()) as f:
                stored = json.load(f)["proxies"]["home"]["ips"]
            self.assertEqual([e["ip"] for e in stored][:2], ["Home.Example.Test", "gone.example.test"])
            self.assertNotIn("203.0.113", json.dumps(stored))


class Expiry(unittest.TestCase):
    def test_an_entry_stops_matching_at_its_expiry_and_is_swept(self):
        policy = {"proxies": {"p": rule({"ip": "198.51.100.1"},
                                        {"ip": "198.51.100.2", "expiresAt": rfc3339(3)})}}
        settings = {"strictUnlisted": False,
                    "adminIPs": [{"ip": "192.0.2.1", "expiresAt": rfc3339(3)}]}
        with Quaylock(env={"GEO_DISABLE": "1"}, policy=policy, settings=settings) as ql:
            self.assertTrue(allowed(ql, "p", "198.51.100.2"))
            self.assertTrue(allowed(ql, "other", "192.0.2.1"))  # admin address: any proxy
            wait_until(lambda: not allowed(ql, "p", "198.51.100.2"), "the expiry", 15)
            self.assertFalse(allowed(ql, "p", "192.0.2.1"))
            self.assertTrue(allowed(ql, "p", "198.51.100.1"))

            def swept(path, ip):
                with open(path) as f:
                    return ip not in f.read()
            # Each its own sweep: the two expiries are a moment apart.
            wait_until(lambda: swept(ql.policy_path(), "198.51.100.2"), "the policy's sweep", 15)
            wait_until(lambda: swept(ql.settings_path(), "192.0.2.1"), "the settings' sweep", 15)
            lines = wait_until(lambda: [l for l in audit_lines(ql) if l["actor"] == "expiry"],
                               "the expiry audit lines")
            wait_until(lambda: len([l for l in audit_lines(ql) if l["actor"] == "expiry"]) == 2,
                       "both expiry lines")
            lines = [l for l in audit_lines(ql) if l["actor"] == "expiry"]
            self.assertEqual({(l["action"], l.get("proxy", ""), l["before"]["ip"]) for l in lines},
                             {("ip.expire", "p", "198.51.100.2"), ("ip.expire", "", "192.0.2.1")})
            # A file edited by hand with an entry expired already: out at once, swept too.
            with open(ql.policy_path()) as f:
                current = json.load(f)
            current["proxies"]["p"]["ips"].append({"ip": "198.51.100.3", "expiresAt": rfc3339(-60)})
            with open(ql.policy_path() + ".new", "w") as f:
                json.dump(current, f)
            os.replace(ql.policy_path() + ".new", ql.policy_path())

            wait_until(lambda: swept(ql.policy_path(), "198.51.100.3"),
                       "the sweep of a hand-edited expired entry", 15)
            self.assertFalse(allowed(ql, "p", "198.51.100.3"))


@unittest.skipUnless(installed(), "etcd is not installed (Debian packages etcd-server, "
                                  "etcd-client; make test installs them)")
class WithEtcd(unittest.TestCase):
    def test_both_instances_resolve_names_and_one_sweep_removes_an_expired_entry(self):
        names = {"home.example.test": {"A": ["203.0.113.7"], "ttl": 1}}
        policy = {"proxies": {"p": rule({"ip": "home.example.test"},
                                        {"ip": "198.51.100.2", "expiresAt": rfc3339(4)})}}
        prefix = "/ql-dyn/"
        with FakeDNS(names) as dns, EtcdCluster(members=1) as cluster:
            env = {**dns.env(), "GEO_DISABLE": "1", "ETCD_ENDPOINTS": cluster.endpoints(),
                   "ETCD_PREFIX": prefix}
            with Quaylock(env=env, policy=policy) as a, Quaylock(env=env) as b:
                for ql in (a, b):
                    wait_until(lambda: allowed(ql, "p", "203.0.113.7"), "the name on each")
                    self.assertTrue(allowed(ql, "p", "198.51.100.2"))
                for ql in (a, b):
                    wait_until(lambda: not allowed(ql, "p", "198.51.100.2"), "the expiry", 15)
                wait_until(lambda: "198.51.100.2" not in cluster.get(prefix + "rules/p"),
                           "the sweep of the etcd key", 15)
                self.assertIn("home.example.test", cluster.get(prefix + "rules/p"))
                # Swept once, whichever instance did it; the trail is shared.
                entries = wait_until(
                    lambda: [e for e in ConsoleClient(b).json("GET", "/api/audit")["entries"]
                             if e["actor"] == "expiry"], "the expiry line in the shared trail")
                self.assertEqual(len(entries), 1)
                self.assertEqual(entries[0]["before"]["ip"], "198.51.100.2")


if __name__ == "__main__":
    unittest.main()
