"""Checks that need no lookup are answered at once while many others wait on
a geolocation service that never answers."""
import http.client
import socket
import threading
import time
import unittest

from harness import Quaylock, decide


class SilentServer:
    """Accepts connections and never says a word (not even TLS)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.running = True
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while self.running:
            try:
                c, _ = self.sock.accept()
                self.conns.append(c)
            except OSError:
                return

    def close(self):
        self.running = False
        self.sock.close()
        for c in self.conns:
            c.close()


class Liveness(unittest.TestCase):
    def test_allowlist_check_answers_while_200_lookups_hang(self):
        silent = SilentServer()
        policy = {"proxies": {
            "geo": {"caddyAuth": True, "geoRestrict": True, "allowedCountries": ["DE"]},
            "plain": {"ips": ["203.0.113.7"], "ipWhitelist": True}}}
        with Quaylock(env={"GEO_API_URL": f"https://127.0.0.1:{silent.port}"}, policy=policy,
                      settings={"strictUnlisted": False, "trustedProxies": ["127.0.0.1"]}) as ql:
            outcomes = []

            def check(i):
                conn = http.client.HTTPConnection("127.0.0.1", ql.port, timeout=60)
                try:
                    conn.request("GET", "/api/auth/check?proxy=geo&format=json",
                                 headers={"X-Real-IP": "198.18.%d.%d" % (i // 250, i % 250 + 1)})
                    outcomes.append(conn.getresponse().status)
                finally:
                    conn.close()

            threads = [threading.Thread(target=check, args=(i,)) for i in range(200)]
            for t in threads:
                t.start()
            # Let the checks reach the silent service.
            deadline = time.time() + 5
            while len(silent.conns) < 150 and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(decide(ql, "plain", "203.0.113.7:1"),
                             {"reject": False, "unchange": True})
            self.assertEqual(decide(ql, "plain", "203.0.113.8:1")["reject_reason"],
                             "source IP not whitelisted")
            # The lookups end only at their 10 s time-out: none may have ended
            # before the allowlist checks were answered.
            self.assertEqual(outcomes, [], "the checks waited for the hanging lookups")
            for t in threads:
                t.join(60)
            self.assertEqual(outcomes, [403] * 200)
        silent.close()


if __name__ == "__main__":
    unittest.main()
