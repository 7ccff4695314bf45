"""Hostile clients against the real binary: slow large bodies, floods of idle
connections, bodies a route does not take, trailer fields posing as headers,
and a connection that never speaks. frps and Caddy must still be answered.

Clients come from several loopback addresses (Linux routes all of 127/8 to
lo), each a client of its own to the server's caps."""
import itertools
import json
import os
import resource
import socket
import subprocess
import unittest

from harness import BIN, TSAN, Quaylock, compact, new_user_conn_body, wait_until

ALLOW = b'{"reject":false,"unchange":true}\n'
MIB = 1024 * 1024
FRPS, CADDY = "127.0.0.1", "127.0.0.7"
TOKEN = "w" * 48
POLICY = {"proxies": {"web": {"ips": ["203.0.113.0/24"], "ipWhitelist": True, "caddyAuth": True,
                              "token": TOKEN}}}
SETTINGS = {"trustedProxies": [CADDY]}
ENV = {"PLUGIN_PEERS": FRPS, "GEO_DISABLE": "1"}
NUC = "/handler?op=NewUserConn&version=0.1.0"


def setUpModule():
    # Well over a thousand sockets are open at once here.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


# Client ports are taken below the ephemeral range, from which the tests
# running alongside pick their listening ports: thousands of clients there
# could take the one another service is about to listen on.
_client_ports = itertools.count(15000 + os.getpid() % 1000 * 8)


def connect(ql, source, timeout=10):
    while True:
        port = next(_client_ports)
        if port >= 32768:
            raise AssertionError("out of client ports")
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((source, port))
            break
        except OSError:
            s.close()
    s.settimeout(timeout)
    s.connect(("127.0.0.1", ql.port))
    return s


def read_reply(s):
    """(status, body) of one reply read from `s`; None when the connection
    ends first."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            got = s.recv(65536)
        except OSError:
            return None
        if not got:
            return None
        data += got
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        got = s.recv(65536)
        if not got:
            return None
        body += got
    return int(head.split(b" ", 2)[1]), body[:length]


def exchange(ql, request, source="127.0.0.1"):
    s = connect(ql, source)
    try:
        s.sendall(request)
        return read_reply(s)
    finally:
        s.close()


def head(method, path, *fields):
    return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "".join(f + "\r\n" for f in fields)
            + "\r\n").encode()


def frps_call(ql):
    body = new_user_conn_body("web", "203.0.113.9:1")
    return exchange(ql, head("POST", NUC, "Content-Type: application/json",
                             f"Content-Length: {len(body)}") + body, FRPS)


def caddy_check(ql, s=None):
    request = head("GET", "/api/auth/check?proxy=web", "X-Real-IP: 203.0.113.7")
    if s is None:
        return exchange(ql, request, CADDY)
    s.sendall(request)
    return read_reply(s)


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


def rss_allowance_kib(pid):
    """128 MiB, above what a sanitized build holds from its start (some
    140 MiB of shadow memory and quarantine before the first request)."""
    with open(f"/proc/{pid}/maps") as f:
        sanitized = "libasan" in f.read()
    return 128 * 1024 + (status_kib(pid, "VmRSS") if sanitized else 0)


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def closed_by_server(s):
    try:
        return s.recv(1) == b""
    except OSError:
        return True


class HostileClients(unittest.TestCase):
    @unittest.skipIf(TSAN, "memory is bounded by the asan build's run")
    def test_slow_large_bodies_leave_memory_bounded(self):
        with Quaylock(env=ENV, policy=POLICY, settings=SETTINGS) as ql:
            pid = ql.proc.pid
            allowance = rss_allowance_kib(pid)
            sockets = []
            try:
                # 1,000 clients over four addresses (250 each, under the cap),
                # half at the public endpoint, half at /handler, each sending
                # the head of a 1 MiB body and 256 KiB of it, then stalling.
                piece = b"x" * (256 * 1024)
                for i in range(1000):
                    path = "/api/public/whitelist" if i % 2 else NUC
                    s = connect(ql, f"127.0.0.{2 + i % 4}")
                    sockets.append(s)
                    try:
                        s.sendall(head("POST", path, f"Content-Length: {MIB}") + piece)
                    except OSError:
                        pass  # refused and closed already
                self.assertEqual(frps_call(ql), (200, ALLOW))
                self.assertLess(status_kib(pid, "VmHWM"), allowance, "peak RSS")
            finally:
                for s in sockets:
                    s.close()
            wait_until(lambda: open_descriptors(pid) < 100, "the connections to close")
            self.assertLess(status_kib(pid, "VmRSS"), allowance)
            self.assertEqual(frps_call(ql), (200, ALLOW))
            self.assertNotIn("Accept error", ql.log())

    def test_idle_flood_does_not_stop_frps_or_caddy(self):
        with Quaylock(env=ENV, policy=POLICY, settings=SETTINGS) as ql:
            pid = ql.proc.pid
            flood = [connect(ql, "127.0.0.6") for _ in range(1100)]
            served = []
            try:
                # frps and Caddy keep many connections of their own: no cap.
                for _ in range(300):
                    s = connect(ql, FRPS)
                    served.append(s)
                    body = new_user_conn_body("web", "203.0.113.9:1")
                    s.sendall(head("POST", NUC, f"Content-Length: {len(body)}") + body)
                    self.assertEqual(read_reply(s), (200, ALLOW))
                for _ in range(300):
                    s = connect(ql, CADDY)
                    served.append(s)
                    self.assertEqual(caddy_check(ql, s), (200, b""))
                self.assertEqual(frps_call(ql), (200, ALLOW))
                self.assertEqual(caddy_check(ql), (200, b""))
                # The flooding address holds 256 of its 1,100.
                self.assertLess(open_descriptors(pid), 256 + 600 + 100)
                self.assertEqual(exchange(ql, head("GET", "/api/auth/check?proxy=web"),
                                          "127.0.0.6"), None)
            finally:
                for s in flood + served:
                    s.close()

    def test_idle_flood_from_many_addresses_at_the_total_cap(self):
        # Ten addresses each under their own cap fill the total: newcomers
        # take the place of the heaviest address's newest idle connections.
        env = dict(ENV, MAX_CONNECTIONS="200", MAX_CONNECTIONS_PER_IP="50")
        with Quaylock(env=env, policy=POLICY, settings=SETTINGS) as ql:
            pid = ql.proc.pid
            flood = [connect(ql, f"127.0.1.{i % 10 + 1}") for i in range(400)]
            try:
                wait_until(lambda: open_descriptors(pid) < 200 + 100, "the flood held to its caps")
                self.assertEqual(frps_call(ql), (200, ALLOW))
                self.assertEqual(caddy_check(ql), (200, b""))
                # A stranger gets in too.
                self.assertEqual(exchange(ql, head("GET", "/healthz"), "127.0.2.1")[0], 404)
                self.assertEqual(frps_call(ql), (200, ALLOW))
            finally:
                for s in flood:
                    s.close()

    def test_bodies_refused_from_the_head(self):
        too_large = (413, b"413 Request Entity Too Large\n")
        admin_ips = [{"ip": f"198.51.{i // 250}.{i % 250}"} for i in range(5000)]
        settings = json.dumps({"adminIPs": admin_ips}).encode()
        big = b"[" + b"0," * (300 * 1024) + b"0]"
        cases = [
            # name, request (a head alone unless a body follows), reply
            ("GET with a body", head("GET", "/api/auth/check?proxy=web", "X-Real-IP: 203.0.113.7",
                                     "Content-Length: 1000"), too_large),
            ("HEAD chunked", head("HEAD", "/api/auth/check?proxy=web",
                                  "Transfer-Encoding: chunked"), too_large),
            ("console route over its limit",
             head("POST", "/api/ip/add", "Content-Type: application/json",
                  "Content-Length: 100000"), too_large),
            ("asking to continue", head("POST", "/api/rule/countries", "Content-Length: 100000",
                                        "Expect: 100-continue"), too_large),
            ("public endpoint", head("POST", "/api/public/whitelist", f"Content-Length: {MIB}"),
             too_large),
            ("/handler over 1 MiB", head("POST", NUC, f"Content-Length: {MIB + 1}"), too_large),
            # What the console and frps send in earnest still passes.
            ("settings with long lists",
             head("POST", "/api/settings", "Content-Type: application/json",
                  f"Content-Length: {len(settings)}") + settings, (200, compact({"ok": True}))),
            ("large frps body", head("POST", NUC, f"Content-Length: {len(big)}") + big,
             (200, b'{"reject":true,"reject_reason":"Invalid JSON"}\n')),
        ]
        with Quaylock(env=ENV, policy=POLICY, settings=SETTINGS) as ql:
            for name, request, want in cases:
                with self.subTest(name):
                    self.assertEqual(exchange(ql, request), want)

    def test_trailer_fields_are_never_headers(self):
        chunked = "Transfer-Encoding: chunked"
        with Quaylock(env=ENV, policy=POLICY, settings={"trustedProxies": [FRPS]}) as ql:
            # Without X-Real-IP in the head the check never allows; a chunked
            # GET is refused outright.
            check = head("GET", "/api/auth/check?proxy=web", chunked) + \
                b"0\r\nX-Real-IP: 203.0.113.7\r\n\r\n"
            reply = exchange(ql, check, FRPS)
            self.assertNotEqual(reply[0], 200)
            # The caller's own address is the one added: the trusted peer's,
            # not the one in the trailer.
            body = json.dumps({"token": TOKEN}).encode()
            add = head("POST", "/api/public/whitelist", "Content-Type: application/json",
                       chunked) + b"%x\r\n%s\r\n0\r\nX-Real-IP: 203.0.113.8\r\n\r\n" % (len(body),
                                                                                      body)
            self.assertEqual(exchange(ql, add, FRPS),
                             (200, compact({"ip": FRPS, "ok": True, "proxyName": "web"})))
            with open(ql.policy_path()) as f:
                self.assertNotIn("203.0.113.8", f.read())

    def test_silent_connection_is_closed(self):
        with Quaylock(env=ENV, policy=POLICY, settings=SETTINGS) as ql:
            talking = connect(ql, CADDY, timeout=30)
            self.assertEqual(caddy_check(ql, talking), (200, b""))
            silent = connect(ql, "127.0.0.8", timeout=30)
            try:
                self.assertTrue(closed_by_server(silent))
                # One that has sent a request keeps the keep-alive idle time.
                self.assertEqual(caddy_check(ql, talking), (200, b""))
            finally:
                silent.close()
                talking.close()


class CapSettings(unittest.TestCase):
    def test_unusable_values_stop_the_start_with_one_line(self):
        count = "is not a whole number from 1 to 1000000"
        size = "is not a size from 1MiB to 64GiB (a whole number of KiB, MiB or GiB, like 64MiB)"
        cases = [
            ({"MAX_CONNECTIONS": "0"}, f'not starting: MAX_CONNECTIONS: "0" {count}'),
            ({"MAX_CONNECTIONS_PER_IP": "many"},
             f'not starting: MAX_CONNECTIONS_PER_IP: "many" {count}'),
            ({"MAX_BODY_MEMORY": "64MB"}, f'not starting: MAX_BODY_MEMORY: "64MB" {size}'),
        ]
        for env, line in cases:
            with self.subTest(env=env):
                with Quaylock(env=env, wait=False) as ql:
                    self.assertEqual(ql.proc.wait(timeout=30), 1)
                    self.assertEqual(ql.log_lines(), [line])

    def test_the_connection_cap_fits_the_descriptor_limit(self):
        # The service raises its soft open-file limit to the hard one it
        # inherits from here, and keeps 128 descriptors for other uses.
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        room = 10 ** 7 if hard == resource.RLIM_INFINITY else hard - 128
        for wanted in (1000000, 10000):  # the most allowed, the default
            env = {"MAX_CONNECTIONS": str(wanted), "MAX_CONNECTIONS_PER_IP": "1000",
                   "MAX_BODY_MEMORY": "512MiB"}
            with self.subTest(wanted=wanted), Quaylock(env=env) as ql:
                lines = [l for l in ql.log_lines() if l.startswith("Connections:")]
                self.assertEqual(lines, [] if room >= wanted else [
                    f"Connections: at most {room} at once, fewer than MAX_CONNECTIONS={wanted}: "
                    f"the process may open only {hard} files"])

    def test_help_names_them(self):
        shown = subprocess.run([os.path.abspath(BIN), "--help"], capture_output=True, text=True,
                               timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(shown.returncode, 0)
        for name in ("MAX_CONNECTIONS", "MAX_CONNECTIONS_PER_IP", "MAX_BODY_MEMORY"):
            self.assertRegex(shown.stdout, r"(?m)^  %s( +\S|$)" % name)


if __name__ == "__main__":
    unittest.main()
