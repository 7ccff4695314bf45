"""An etcd member that falls silent without closing anything: its process
stopped (SIGSTOP), so its connections stay open and nothing is reset. The
instance watching through it must notice, move to another member, and put
in force what another instance changed meanwhile."""
import re
import socket
import threading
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


class FreezingProxy:
    """A TCP relay on loopback to one member. freeze() stops relaying on the
    watch streams open then (they stay open, nothing is reset) while other
    requests are relayed: a watch that stalls on a member that still answers."""

    def __init__(self, port):
        self.upstream = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.open = []  # (client, upstream, frozen event, {"watch": bool})
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.upstream), timeout=5)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            frozen = threading.Event()
            kind = {"watch": False}
            with self.lock:
                self.open.append((client, upstream, frozen, kind))
            for a, b, seen in ((client, upstream, kind), (upstream, client, None)):
                threading.Thread(target=self._pump, args=(a, b, frozen, seen),
                                 daemon=True).start()

    def _pump(self, src, dst, frozen, kind):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                return
            if kind is not None and data.startswith(b"POST /v3/watch "):
                kind["watch"] = True
            if frozen.is_set():
                return  # dropped, and nothing more is relayed
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                dst.sendall(data)
            except OSError:
                return

    def freeze(self):
        with self.lock:
            for _, _, frozen, kind in self.open:
                if kind["watch"]:
                    frozen.set()

    def close(self):
        self.listener.close()
        with self.lock:
            for client, upstream, _, _ in self.open:
                client.close()
                upstream.close()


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

            # With the leader paused the others elect another, and meanwhile no
            # member can confirm B's policy either: B may then say so once.
            leader_paused = cluster.leader() == 0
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
                self.assertLessEqual(len(stale_lines(b)), 1 if leader_paused else 0,
                                     b.log_lines())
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

    def test_a_stalled_watch_on_a_member_that_answers_is_left(self):
        with EtcdCluster(members=3) as cluster, \
                shared.Instances(cluster, metrics=True) as group:
            proxy = FreezingProxy(cluster.client_ports[0])
            try:
                # A reaches m1 through the proxy first; B the healthy members.
                a, = group.start(1, env={"ETCD_ENDPOINTS": ",".join(
                    [proxy.url()] + cluster.urls()[1:])})
                b, = group.start(1, env={"ETCD_ENDPOINTS": ",".join(cluster.urls()[1:])})
                shared.add_rule(a, "web", "203.0.113.7")
                for ql in (a, b):
                    wait_until(lambda: shared.allowed(ql, "web", "203.0.113.7"), "the rule")
                proxy.freeze()
                self.assertTrue(ConsoleClient(b).json(
                    "POST", "/api/ip/remove", {"name": "web", "ip": "203.0.113.7"})["ok"])
                began = time.monotonic()
                wait_until(lambda: not shared.allowed(a, "web", "203.0.113.7"),
                           "B's removal in force on A", timeout=20)
                print(f"B's removal in force on A after {time.monotonic() - began:.1f} s")
                wait_until(lambda: current_lines(a), "the end of the staleness logged")
                lines = stale_lines(a)
                self.assertEqual(len(lines), 1, a.log_lines())
                # The member answered the probes: the watch was behind.
                self.assertIn("the watch has not brought a change of the keys under " + shared.PREFIX,
                              lines[0])
            finally:
                proxy.close()


if __name__ == "__main__":
    unittest.main()
