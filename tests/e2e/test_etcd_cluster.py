"""The etcd test cluster that e2e tests of the shared store start: three
members on loopback, a leader that can be killed and replaced, a member
that comes back and catches up, compaction, and authentication."""
import os
import unittest

from etcd_cluster import EtcdCluster, b64, installed


@unittest.skipUnless(installed(), "etcd is not installed (Debian packages etcd-server, "
                                  "etcd-client; make test installs them)")
class TestCluster(unittest.TestCase):
    def test_leader_killed_member_restarted_compaction_and_auth(self):
        with EtcdCluster(members=3) as cluster:
            self.assertEqual(len(set(cluster.urls())), 3)
            first = cluster.put("/k", "before")
            leader = cluster.leader()
            cluster.kill(leader)
            self.assertIsNone(cluster.pid(leader))
            successor = cluster.leader()
            self.assertNotEqual(successor, leader)
            cluster.put("/k", "after")
            cluster.restart(leader)
            status, reply = cluster.call(leader, "/v3/kv/range", {"key": b64("/k")})
            self.assertEqual(status, 200)
            self.assertEqual(cluster.get("/k"), "after")

            compacted = cluster.compact()
            status, reply = cluster.call(0, "/v3/kv/range",
                                         {"key": b64("/k"), "revision": str(first)})
            self.assertNotEqual(status, 200)
            self.assertIn("compacted", reply.get("message", ""))
            self.assertGreater(compacted, first)

            cluster.enable_auth("root-pw")
            status, reply = cluster.call(0, "/v3/kv/range", {"key": b64("/k")}, token="")
            self.assertNotEqual(status, 200)
            self.assertEqual(cluster.get("/k"), "after")  # with a token
        self.assertFalse(os.path.exists(cluster.tmp))


if __name__ == "__main__":
    unittest.main()
