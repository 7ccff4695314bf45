"""An etcd member that falls silent without closing anything: its process
stopped (SIGSTOP), so its connections stay open and nothing is reset. The
instance watching through it must notice, move to another member, and put
in force what another instance changed meanwhile."""
import time
import unittest

from etcd_cluster import EtcdCluster, installed
from harness import ConsoleClient, wait_until
import test_etcd_store as shared

STALE = "policy may be stale since "
CURRENT = "policy current again: "


def stale_lines(ql):
    return [line for line in ql.log_lines() if line.startswith(STALE)]


def current_lines(ql):
    return [line for line in ql.log_lines() if line.startswith(CURRENT)]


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


if __name__ == "__main__":
    unittest.main()
