"""An etcd member whose client port is cut off: every packet to and from it
dropped, so nothing is refused and nothing is reset, while its peer port
stays open and it stays a member of the cluster in good health. The
instance watching through it must notice, read the keys from another
member, and put in force what another instance changed meanwhile.

The cut is made with nftables, so the test runs in a network namespace of
its own, where everything lives on its loopback: run as root, the script
executes itself again under `unshare --net`. Where no namespace can be
made, the test is skipped, saying why."""
import os
import shutil
import subprocess
import sys
import time
import unittest

from etcd_cluster import EtcdCluster, installed
from harness import ConsoleClient, wait_until
import test_etcd_store as shared

# Set to the network namespace the script was started in, before it
# executes itself in a new one.
STARTED_IN = "QUAYLOCK_CUTOFF_STARTED_IN"
TABLE = "quaylock_cutoff"
STALE = "policy may be stale since "
CURRENT = "policy current again: watching etcd "
READY = (200, "ready\n")


def net_namespace():
    return os.readlink("/proc/self/ns/net")


def in_own_namespace():
    """Whether this process runs in a namespace the script made: never
    filter the host's own network."""
    started_in = os.environ.get(STARTED_IN)
    return started_in is not None and started_in != net_namespace()


def why_no_namespace():
    """Why the script cannot run in a network namespace of its own with
    nftables in it; None when it can."""
    if os.geteuid() != 0:
        return "needs root to make a network namespace (unshare --net)"
    for tool, package in (("unshare", "util-linux"), ("ip", "iproute2"), ("nft", "nftables")):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (Debian package {package})"
    # A throwaway namespace tells whether this host (a container, say) lets
    # one be made and filtered.
    tried = subprocess.run(["unshare", "--net", "--", "sh", "-c",
                            "ip link set lo up && nft add table inet quaylock_probe"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    if tried.returncode != 0:
        return "cannot make a network namespace with nftables in it: " + tried.stderr.strip()
    return None


NO_NAMESPACE = None if in_own_namespace() else "runs only as a script, which makes its namespace"


def cut_off(port):
    """Drops every packet to or from the port, coming in and going out, so
    that no reset ever answers."""
    rules = (f"table inet {TABLE} {{\n"
             f"  chain input {{ type filter hook input priority 0; policy accept;\n"
             f"    tcp dport {port} drop; tcp sport {port} drop; }}\n"
             f"  chain output {{ type filter hook output priority 0; policy accept;\n"
             f"    tcp dport {port} drop; tcp sport {port} drop; }}\n"
             f"}}\n")
    subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True, timeout=30)


def restore():
    subprocess.run(["nft", "delete", "table", "inet", TABLE], check=True, timeout=30)


def lines_from(ql, start):
    return [line for line in ql.log_lines() if line.startswith(start)]


@unittest.skipUnless(installed(), "etcd is not installed (Debian packages etcd-server, "
                                  "etcd-client; make test installs them)")
class CutOffMember(unittest.TestCase):
    def setUp(self):
        if NO_NAMESPACE is not None or not in_own_namespace():
            self.skipTest(NO_NAMESPACE or "not in a network namespace of its own")

    def test_a_removal_elsewhere_comes_into_force_past_a_member_cut_off(self):
        x, y = "203.0.113.7", "203.0.113.8"
        with EtcdCluster(members=3) as cluster, \
                shared.Instances(cluster, metrics=True) as group:
            m1, m2, m3 = cluster.urls()
            # A asks m1 first, so it watches m1; B asks m2 first.
            a, = group.start(1, env={"ETCD_ENDPOINTS": ",".join([m1, m2, m3])})
            b, = group.start(1, env={"ETCD_ENDPOINTS": ",".join([m2, m3, m1])})
            shared.add_rule(b, "web", x)
            self.assertTrue(ConsoleClient(b).json(
                "POST", "/api/ip/add", {"name": "web", "ip": y})["ok"])
            for ql in (a, b):
                wait_until(lambda: shared.allowed(ql, "web", x) and shared.allowed(ql, "web", y),
                           "both addresses allowed")
                wait_until(lambda: group.readyz(ql) == READY, "ready")

            cut_off(cluster.client_ports[0])
            try:
                removed = ConsoleClient(b).json("POST", "/api/ip/remove",
                                                {"name": "web", "ip": x})
                answered = time.monotonic()
                self.assertTrue(removed["ok"], removed)
                # Within the 5 s promised from the removal's answer: A probes
                # its member every second and gives it 2 s to answer.
                readiness = set()
                while True:
                    asked = time.monotonic()
                    if not shared.allowed(a, "web", x):
                        break
                    if asked > answered + 5:
                        self.fail("A still allows the address 5 s after B removed it:\n" +
                                  a.log())
                    readiness.add(group.readyz(a))
                    time.sleep(0.01)
                print(f"B's removal in force on A after {time.monotonic() - answered:.1f} s; "
                      f"A's /readyz meanwhile: {sorted(readiness)}")
                self.assertTrue(shared.allowed(a, "web", y))
                # The probe says the policy may be stale before it leaves m1;
                # A is current again once it watches another member, which is
                # as soon as it has read the keys there: /readyz said 503 for
                # no more than that, if a poll fell in it at all.
                for status, text in readiness:
                    self.assertTrue((status, text) == READY or
                                    (status == 503 and text.startswith(STALE)), (status, text))
                stale = wait_until(lambda: lines_from(a, STALE), "A's staleness logged")
                self.assertEqual(len(stale), 1, a.log_lines())
                self.assertIn(m1, stale[0])
                current = wait_until(lambda: lines_from(a, CURRENT), "A current again")
                self.assertEqual(len(current), 1, a.log_lines())
                self.assertTrue(current[0].startswith((CURRENT + m2 + " ", CURRENT + m3 + " ")),
                                current[0])
                wait_until(lambda: group.readyz(a) == READY, "A ready on another member")
                self.assertEqual(lines_from(b, STALE), [])
            finally:
                restore()

            # m1 answers again, still a member in good health.
            cluster.wait_healthy(0)
            wait_until(lambda: group.readyz(a) == READY, "A ready with m1 back")
            self.assertFalse(shared.allowed(a, "web", x))
            self.assertTrue(shared.allowed(a, "web", y))
            self.assertEqual(len(lines_from(a, STALE)), 1, a.log_lines())


if __name__ == "__main__":
    if not in_own_namespace():
        NO_NAMESPACE = why_no_namespace()
        if NO_NAMESPACE is None:
            os.environ[STARTED_IN] = net_namespace()
            sys.stdout.flush()
            sys.stderr.flush()
            os.execvp("unshare", ["unshare", "--net", "--", sys.executable,
                                  os.path.abspath(__file__), *sys.argv[1:]])
    else:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
    unittest.main()
