"""While thousands of checks wait on a geolocation service that never
answers, checks that need no lookup are answered, every waiting check ends
with its "geo check failed" reply, and the service goes on serving."""
import asyncio
import resource
import socket
import threading
import unittest

from harness import FakeGeo, Quaylock, decide

WAITING = 5000
POLICY = {"proxies": {
    "geo": {"caddyAuth": True, "geoRestrict": True, "allowedCountries": ["DE"]},
    "plain": {"ips": ["203.0.113.7"], "ipWhitelist": True}}}
SETTINGS = {"strictUnlisted": False, "trustedProxies": ["127.0.0.1"]}


class SilentServer:
    """Accepts connections and never says a word (not even TLS)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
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


async def exchange(reader, writer, request):
    writer.write(request.encode())
    await writer.drain()
    status = int((await reader.readline()).split()[1])
    return status, await reader.read()


async def flood(ql, probe):
    """Sends WAITING country checks at once, then runs `probe` (in a thread)
    while they wait. Gives the waiting checks' replies, and the number of
    them that had ended when the probe was done."""
    conns = await asyncio.gather(*(asyncio.open_connection("127.0.0.1", ql.port)
                                   for _ in range(WAITING)))
    replies = [None] * WAITING

    async def check(i):
        reader, writer = conns[i]
        try:
            replies[i] = await asyncio.wait_for(exchange(
                reader, writer,
                "GET /api/auth/check?proxy=geo&format=json HTTP/1.1\r\nHost: q\r\n"
                f"X-Real-IP: 198.18.{i // 250}.{i % 250 + 1}\r\nConnection: close\r\n\r\n"), 60)
        finally:
            writer.close()

    tasks = [asyncio.create_task(check(i)) for i in range(WAITING)]
    await asyncio.sleep(0.5)  # let the checks reach the lookups
    await asyncio.get_running_loop().run_in_executor(None, probe)
    ended_meanwhile = sum(t.done() for t in tasks)
    await asyncio.gather(*tasks)
    return replies, ended_meanwhile


class Liveness(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def probe(self, ql):
        self.assertEqual(decide(ql, "plain", "203.0.113.7:1"), {"reject": False, "unchange": True})
        self.assertEqual(decide(ql, "plain", "203.0.113.8:1")["reject_reason"],
                         "source IP not whitelisted")

    def check_flood(self, ql):
        replies, ended_meanwhile = asyncio.run(flood(ql, lambda: self.probe(ql)))
        # The lookups end only at their time-out: none may have ended before
        # the checks that need none were answered.
        self.assertEqual(ended_meanwhile, 0, "the allowlist checks waited for the lookups")
        for status, body in replies:
            self.assertEqual(status, 403, body)
            self.assertIn(b'"error":"geo check failed: Get ', body)
        self.probe(ql)

    def test_tls_never_answered(self):
        silent = SilentServer()
        try:
            with Quaylock(env={"GEO_API_URL": f"https://127.0.0.1:{silent.port}"},
                          policy=POLICY, settings=SETTINGS) as ql:
                self.check_flood(ql)
        finally:
            silent.close()

    def test_reply_never_sent(self):
        with FakeGeo() as geo:
            geo.command({"op": "route", "path": "*", "status": 200, "body": "", "mode": "hang"})
            with Quaylock(env=geo.env(), policy=POLICY, settings=SETTINGS) as ql:
                self.check_flood(ql)


if __name__ == "__main__":
    unittest.main()
