"""etcd's own state through the real binary: one real member with a tiny
space quota is filled until it raises NOSPACE (and refuses writes); the
console's status and /metrics then show the alarm and the database size,
the log warns once, and once the operator has freed the space and disarmed
the alarm, both show it cleared and the log says so once."""
import json
import os
import unittest

from etcd_cluster import EtcdCluster, b64, installed
from harness import ConsoleClient, Quaylock, fetch, wait_until

QUOTA = 1024 * 1024  # bytes; etcd's smallest useful quota is about this
CHUNK = os.urandom(96 * 1024)
NOSPACE_LINE = "warning: etcd alarm NOSPACE on member"


def metric(ql, name):
    """The value of a sample line starting with name, or None."""
    _, body = fetch(ql.metrics_port, "/metrics")
    for line in body.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    return None


@unittest.skipUnless(installed(), "etcd is not installed")
class EtcdHealth(unittest.TestCase):
    def test_space_alarm_is_shown_and_logged_once(self):
        with EtcdCluster(members=1, args=[f"--quota-backend-bytes={QUOTA}"]) as cluster, \
                Quaylock(env={"ETCD_ENDPOINTS": cluster.endpoints(), "ETCD_PREFIX": "/ql/",
                              "ETCD_STATUS_INTERVAL": "1s", "GEO_DISABLE": "1",
                              "METRICS_ADDR": "127.0.0.1:0"}) as ql:
            console = ConsoleClient(ql)
            status = wait_until(lambda: (s := console.json("GET", "/api/status")).get(
                "etcd", {}).get("dbSize") and s, "a first reading of etcd")
            etcd = status["etcd"]
            self.assertEqual((status["ok"], status["problems"], etcd["alarms"]),
                             (True, [], []))
            self.assertTrue(etcd["hasLeader"])
            self.assertEqual(etcd["endpoint"], cluster.url(0))
            self.assertGreater(etcd["dbSize"], 0)
            self.assertEqual(metric(ql, 'quaylock_etcd_alarm{type="NOSPACE"}'), 0)
            self.assertEqual(metric(ql, "quaylock_etcd_status_ok"), 1)

            # Filled until etcd refuses (bounded: the quota is ~11 chunks).
            refused = None
            for i in range(64):
                code, reply = cluster.call(0, "/v3/kv/put", {"key": b64(f"/fill/{i}"),
                                                             "value": b64(CHUNK)})
                if code != 200:
                    refused = reply
                    break
            self.assertIn("database space exceeded", json.dumps(refused))

            status = wait_until(lambda: (s := console.json("GET", "/api/status"))["etcd"][
                "alarms"] and s, "the alarm in the status")
            member = status["etcd"]["memberID"]
            self.assertEqual(status["etcd"]["alarms"], [{"alarm": "NOSPACE", "memberID": member}])
            self.assertFalse(status["ok"])
            self.assertEqual(status["problems"], [{
                "kind": "etcd",
                "message": f"etcd is out of space (alarm NOSPACE on member {member}): it refuses "
                           "every change until the operator compacts, defragments and disarms "
                           "the alarm; decisions go on with the policy in force"}])
            self.assertEqual(metric(ql, 'quaylock_etcd_alarm{type="NOSPACE"}'), 1)
            # etcd refuses a write that would pass the quota, so the file may
            # stop a chunk short of it.
            self.assertGreaterEqual(metric(ql, "quaylock_etcd_db_size_bytes"),
                                    QUOTA - 2 * len(CHUNK))
            # A change is refused meanwhile, and says why.
            _, _, body = console.post("/api/rule/add", {"name": "web"})
            self.assertIn("database space exceeded", body.decode())

            # Two more readings with the alarm still up: still one warning.
            first = status["etcd"]["readAt"]
            wait_until(lambda: console.json("GET", "/api/status")["etcd"]["readAt"] > first
                       and metric(ql, "quaylock_etcd_status_read_timestamp_seconds"),
                       "another reading")
            later = console.json("GET", "/api/status")["etcd"]["readAt"]
            wait_until(lambda: console.json("GET", "/api/status")["etcd"]["readAt"] > later,
                       "one more reading")
            warnings = [line for line in ql.log_lines() if NOSPACE_LINE in line]
            self.assertEqual(len(warnings), 1, ql.log())
            self.assertIn(f"NOSPACE on member {member} raised", warnings[0])

            # The operator frees the space and disarms the alarm.
            code, reply = cluster.call(0, "/v3/kv/deleterange", {"key": b64("/fill/"),
                                                                 "range_end": b64("/fill0")})
            self.assertEqual(code, 200, reply)
            cluster.compact()
            self.assertEqual(cluster.call(0, "/v3/maintenance/defragment", {})[0], 200)
            code, reply = cluster.call(0, "/v3/maintenance/alarm", {
                "action": "DEACTIVATE", "memberID": member, "alarm": "NOSPACE"})
            self.assertEqual(code, 200, reply)

            status = wait_until(lambda: not (s := console.json("GET", "/api/status"))["etcd"][
                "alarms"] and s, "the alarm cleared in the status")
            self.assertEqual((status["ok"], status["problems"]), (True, []))
            self.assertEqual(metric(ql, 'quaylock_etcd_alarm{type="NOSPACE"}'), 0)
            cleared = [line for line in ql.log_lines()
                       if line == f"etcd alarm NOSPACE on member {member} cleared"]
            self.assertEqual(len(cleared), 1, ql.log())
            self.assertEqual(console.json("POST", "/api/rule/add", {"name": "web"})["ok"], True)


if __name__ == "__main__":
    unittest.main()
