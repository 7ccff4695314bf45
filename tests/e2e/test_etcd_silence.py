"""An etcd member that falls silent without closing anything: its process
stopped (SIGSTOP), so its connections stay open and nothing is reset. The
instance watching through it must notice, move to another member, and put
in force what another instance changed meanwhile."""
import re
import time
import unittest

from etcd_cluster import EtcdCluster, installed
from harness import ConsoleClient, fetch, wait_until
import test_etcd_store as shared

STALE = "policy may be stale since "
CURRENT = "policy current again: "


def stale_lines(ql):
    return [line for line in ql.log_lines() if line.startswith(STALE)]


def current_lines(ql):
    return [line for line in ql.log_lines() if line.startswith(CURRENT)]


def stale_seconds(ql):
    text = fetch(ql.metrics_port, "/metrics")[1]
    found = re.search(r"^quaylock_policy_stale_seconds (\S+)$", text, re.M)
    return float(found.group(1)) if found else None


@unittest.skipUnless(installed(), "etcd is not installed (Debian packages etcd-server, "
                                  "etcd-client; make test installs them)")
class SilentMember(unittest.TestCase):
    def test_removal_elsewhere_comes_into_force_past_a_silent_member(self):
        with EtcdCluster(members=3) as cluster, \
                shared.Instances(cluster, metrics=True) as group:
            # A asks m1 first; B knows only the healthy members.
            a, = group.start(1)
            b, = group.start(1, env={"ETCD_ENDPOINTS": ",".join(cluster.urls()[1:])})
            shared.add_rule(a, "web", "203.0.113.7")
            self.assertTrue(ConsoleClient(a).json(
                "POST", "/api/ip/add", {"name": "web", "ip": "203.0.113.8"})["ok"])
            for ql in (a, b):
                wait_until(lambda: shared.allowed(ql, "web", "203.0.113.8"), "both allow .8")
            wait_until(lambda: group.readyz(a) == (200, "ready\n"), "A ready")

            cluster.pause(0)
            try:
                removed = wait_until(lambda: ConsoleClient(b).json(
                    "POST", "/api/ip/remove", {"name": "web", "ip": "203.0.113.8"})["ok"],
                    "the removal on B", timeout=30)
                self.assertTrue(removed)
                began = time.monotonic()
                wait_until(lambda: not shared.allowed(a, "web", "203.0.113.8"),
                           "B's removal in force on A", timeout=20)
                print(f"B's removal in force on A after {time.monotonic() - began:.1f} s")
                self.assertTrue(shared.allowed(a, "web", "203.0.113.7"))
                wait_until(lambda: current_lines(a), "the end of the staleness logged")
                wait_until(lambda: group.readyz(a) == (200, "ready\n"), "A ready again")
                # One line when it began, one when it ended: not one per probe.
                self.assertEqual(len(stale_lines(a)), 1, a.log_lines())
                self.assertEqual(len(current_lines(a)), 1, a.log_lines())
                self.assertEqual(stale_lines(b), [])
            finally:
                cluster.resume(0)

    def test_every_member_silent_makes_the_policy_stale_until_one_answers(self):
        with EtcdCluster(members=3) as cluster, \
                shared.Instances(cluster, metrics=True) as group:
            # B refuses what the policy allows once it may be stale for 2 s.
            a, = group.start(1)
            b, = group.start(1, env={"ETCD_MAX_STALENESS": "2s"})
            shared.add_rule(a, "web", "203.0.113.7")
            for ql in (a, b):
                wait_until(lambda: shared.allowed(ql, "web", "203.0.113.7"), "the rule on both")
                wait_until(lambda: group.readyz(ql) == (200, "ready\n"), "ready")
            self.assertEqual(stale_seconds(a), 0)

            for i in range(3):
                cluster.pause(i)
            try:
                # Stale from the first failed probe; unavailable only once
                # every member was tried for a whole call's time.
                status, text = wait_until(
                    lambda: (lambda r: r if r[1].startswith(STALE) else None)(group.readyz(a)),
                    "/readyz saying the policy may be stale", timeout=20)
                self.assertEqual(status, 503)
                self.assertRegex(text, r"^policy may be stale since "
                                       r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n$")
                wait_until(lambda: (stale_seconds(a) or 0) > 0, "the staleness counted")
                # Decisions go on with the policy in force, without a bound.
                self.assertTrue(shared.allowed(a, "web", "203.0.113.7"))
                self.assertFalse(shared.allowed(a, "web", "203.0.113.8"))
                # Past the bound, what it allows is refused, with its reason.
                refused = wait_until(
                    lambda: (lambda r: r if r["reject"] else None)(
                        shared.decide(b, "web", "203.0.113.7:1000")),
                    "B refusing past its bound", timeout=20)
                self.assertEqual(refused["reject_reason"], "policy may be stale")
                self.assertEqual(shared.decide(b, "web", "203.0.113.8:1000")["reject_reason"],
                                 "source IP not whitelisted")
            finally:
                for i in range(3):
                    cluster.resume(i)
            for ql in (a, b):
                wait_until(lambda: group.readyz(ql) == (200, "ready\n"), "ready again",
                           timeout=30)
            self.assertEqual(stale_seconds(a), 0)
            self.assertTrue(shared.allowed(b, "web", "203.0.113.7"))
            self.assertEqual(len(stale_lines(a)), 1, a.log_lines())
            self.assertEqual(len(current_lines(a)), 1, a.log_lines())


if __name__ == "__main__":
    unittest.main()
