"""Request framing, the methods of the routes that change something, and the
Host the console answers without sign-in, through the real binary."""
import json
import re
import socket
import unittest

from harness import ConsoleClient, Quaylock, err

AUTH = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw"}
BAD_REQUEST = b"400 Bad Request\n"
NOT_ALLOWED = b"method not allowed\n"
HOST_REFUSED = ("forbidden: without sign-in the console answers only IP addresses, localhost and "
                "the host names in CONSOLE_HOSTS")
CROSS_ORIGIN = b'{"error":"cross-origin request refused","ok":false}\n'
CHANGING = ["/api/rule/add", "/api/ip/add", "/api/ip/remove", "/api/rule/remove",
            "/api/token/rotate", "/api/rule/restricted", "/api/rule/ip-whitelist",
            "/api/rule/geo-restrict", "/api/rule/caddy-auth", "/api/rule/countries",
            "/api/login", "/api/logout"]
POLICY = {"proxies": {"web": {"ips": ["203.0.113.7"], "ipWhitelist": True, "token": "t" * 48}}}


class Raw:
    """One connection that sends exactly the bytes given and reads replies."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def read(self):
        """(status, headers, body) of the next reply, or None once the server closed."""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        status = int(lines[0].split(b" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower().decode()] = value.strip().decode()
        length = int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, headers, body


def rule_names(ql):
    return sorted(r["proxyName"] for r in ConsoleClient(ql).json("GET", "/api/list")["rules"])


class Framing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ql = Quaylock(policy=POLICY).start()

    @classmethod
    def tearDownClass(cls):
        cls.ql.__exit__(None, None, None)

    def test_refused_framing_is_one_400_and_the_end_of_the_connection(self):
        # What follows each head would add a rule if it were read as a request.
        body = b'{"name":"smuggled"}'
        smuggled = (b"POST /api/rule/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
                    % len(body) + body)
        cases = [
            ("unknown coding", b"Transfer-Encoding: xchunked\r\n"),
            ("chunked not last", b"Transfer-Encoding: chunked, identity\r\n"),
            ("another coding first", b"Transfer-Encoding: gzip, chunked\r\n"),
            ("two codings lines", b"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"),
            ("coding and length", b"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n"),
            ("length and coding", b"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"),
            ("no Host", None),
            ("two Hosts", b"Host: 127.0.0.1\r\nContent-Length: 0\r\n"),
            ("folded line", b"Content-Length: 0\r\nX-Note: a\r\n b\r\n"),
        ]
        for name, extra in cases:
            with self.subTest(name):
                if extra is None:
                    head = b"POST /handler?op=Ping HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
                else:
                    head = b"POST /handler?op=Ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + b"\r\n"
                c = Raw(self.ql.port)
                try:
                    c.send(head + smuggled)
                    status, headers, reply = c.read()
                    self.assertEqual((status, reply), (400, BAD_REQUEST))
                    self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                    self.assertEqual(headers["connection"], "close")
                    self.assertIsNone(c.read())
                finally:
                    c.close()
        self.assertEqual(rule_names(self.ql), ["web"])

    def test_chunked_body_whose_end_comes_later(self):
        # The 100 Continue shows the server has read the first piece; the
        # rest then comes in a read of its own.
        head = (b"POST /handler?op=Ping HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        for body in (b"0\r\n\r\n", b"2\r\n{}\r\n0\r\n\r\n", b"1\r\n{\r\n1\r\n}\r\n0\r\nX: y\r\n\r\n"):
            c = Raw(self.ql.port)
            try:
                c.send(head.replace(b"Expect: 100-continue\r\n", b"") + body)
                whole = c.read()
            finally:
                c.close()
            self.assertEqual(whole[0], 200)
            for at in range(len(body)):
                with self.subTest(body=body, at=at):
                    c = Raw(self.ql.port)
                    try:
                        c.send(head + body[:at])
                        self.assertEqual(c.read()[0], 100)
                        c.send(body[at:])
                        status, _, reply = c.read()
                        self.assertEqual((status, reply), (200, whole[2]))
                    finally:
                        c.close()


class Methods(unittest.TestCase):
    def test_changing_routes_take_only_post(self):
        with Quaylock(policy=POLICY) as ql:
            c = ConsoleClient(ql)
            body = {"name": "web", "ip": "203.0.113.7", "enabled": False, "countries": []}
            for path in CHANGING:
                for method in ("GET", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"):
                    with self.subTest(path=path, method=method):
                        status, headers, reply = c.call(method, path, body_for(method, body))
                        self.assertEqual(status, 405)
                        self.assertEqual(reply, b"" if method == "HEAD" else NOT_ALLOWED)
                        self.assertEqual(headers["allow"], "POST")
            for method in ("PUT", "DELETE", "HEAD"):
                with self.subTest(path="/api/settings", method=method):
                    status, headers, _ = c.call(method, "/api/settings",
                                                body_for(method, {"strictUnlisted": True}))
                    self.assertEqual((status, headers["allow"]), (405, "GET, POST"))
            # Nothing changed: the rule, its address, its token and switches.
            rule = c.json("GET", "/api/list")["rules"]
            self.assertEqual([(r["proxyName"], r["token"], r["ipWhitelist"]) for r in rule],
                             [("web", "t" * 48, True)])
            self.assertEqual([e["ip"] for e in rule[0]["ips"]], ["203.0.113.7"])
            self.assertFalse(c.json("GET", "/api/settings")["strictUnlisted"])
            self.assertEqual(c.post("/api/rule/remove", {"name": "web"})[2], b'{"ok":true}\n')
            self.assertEqual(rule_names(ql), [])

    def test_other_sites_are_refused_whatever_the_method(self):
        with Quaylock(policy=POLICY) as ql:
            c = ConsoleClient(ql)
            for headers in ({"Origin": "http://evil.example"}, {"Sec-Fetch-Site": "cross-site"}):
                for path in CHANGING + ["/api/settings"]:
                    for method in ("GET", "POST", "OPTIONS", "PUT"):
                        with self.subTest(path=path, method=method, headers=headers):
                            status, _, reply = c.call(method, path,
                                                      body_for(method, {"name": "web"}), headers)
                            self.assertEqual((status, reply), (403, CROSS_ORIGIN))
            self.assertEqual(rule_names(ql), ["web"])
            # Reading routes stay open to links from elsewhere.
            status, _, _ = c.get("/api/list", {"Sec-Fetch-Site": "cross-site"})
            self.assertEqual(status, 200)

    def test_with_sign_in_the_gate_answers_first(self):
        with Quaylock(env=AUTH, policy=POLICY) as ql:
            c = ConsoleClient(ql)
            status, _, _ = c.get("/api/rule/remove")
            self.assertEqual(status, 401)
            self.assertEqual(c.post("/api/login", {"username": "admin", "password": "pw"})[0], 200)
            status, headers, reply = c.call("GET", "/api/rule/remove")
            self.assertEqual((status, reply, headers["allow"]), (405, NOT_ALLOWED, "POST"))
            self.assertEqual(rule_names_signed_in(c), ["web"])
            status, headers, _ = c.get("/api/login")
            self.assertEqual((status, headers["allow"]), (405, "POST"))


def body_for(method, body):
    """GET and HEAD requests bring no body: with one they get 413."""
    return None if method in ("GET", "HEAD") else body


def rule_names_signed_in(client):
    return sorted(r["proxyName"] for r in client.json("GET", "/api/list")["rules"])


class ConsoleHost(unittest.TestCase):
    def call(self, ql, method, path, host, body=None, headers=None):
        h = {"Host": host}
        h.update(headers or {})
        return ql.request(method, path, body=body, headers=h)

    def test_console_answers_only_hosts_rebinding_cannot_forge(self):
        with Quaylock(policy=POLICY, env={"CONSOLE_HOSTS": " Console.Example ,quay"}) as ql:
            evil = "rebind.evil.example:%d" % ql.port
            settings = json.dumps({"strictUnlisted": True}).encode()
            cases = [
                # method, path, host, body, status, reply (None: served)
                ("GET", "/", evil, None, 403, (HOST_REFUSED + "\n").encode()),
                ("GET", "/login", evil, None, 403, (HOST_REFUSED + "\n").encode()),
                ("GET", "/favicon.ico", evil, None, 403, (HOST_REFUSED + "\n").encode()),
                ("GET", "/api/list", evil, None, 403, err(HOST_REFUSED)),
                ("GET", "/api/settings", evil, None, 403, err(HOST_REFUSED)),
                ("POST", "/api/settings", evil, settings, 403, err(HOST_REFUSED)),
                ("POST", "/api/rule/remove", evil, b'{"name":"web"}', 403, err(HOST_REFUSED)),
                ("POST", "/api/login", evil, b"{}", 403, err(HOST_REFUSED)),
                ("GET", "/api/unknown", evil, None, 403, err(HOST_REFUSED)),
                ("GET", "/api/list", "127.0.0.1.evil.example", None, 403, err(HOST_REFUSED)),
                ("GET", "/api/list", "localhost.evil.example", None, 403, err(HOST_REFUSED)),
                ("GET", "/api/list", "127.0.0.1:%d" % ql.port, None, 200, None),
                ("GET", "/api/list", "[::1]:%d" % ql.port, None, 200, None),
                ("GET", "/api/list", "localhost:%d" % ql.port, None, 200, None),
                ("GET", "/api/list", "console.example:%d" % ql.port, None, 200, None),
                ("GET", "/api/list", "QUAY", None, 200, None),
                ("GET", "/", "console.example", None, 200, None),
            ]
            for method, path, host, body, status, reply in cases:
                with self.subTest(method=method, path=path, host=host):
                    got_status, headers, got = self.call(ql, method, path, host, body)
                    self.assertEqual(got_status, status, got)
                    if reply is not None:
                        self.assertEqual(got, reply)
                        self.assertEqual(headers["content-type"],
                                         "application/json" if path.startswith("/api/")
                                         else "text/plain; charset=utf-8")
            self.assertEqual(rule_names(ql), ["web"])
            self.assertFalse(ConsoleClient(ql).json("GET", "/api/settings")["strictUnlisted"])

    def test_endpoints_that_are_not_the_console_answer_any_host(self):
        with Quaylock(policy=POLICY) as ql:
            evil = "rebind.evil.example:%d" % ql.port
            page = ql.request("GET", "/")[2].decode()
            style = re.search(r'"(/assets/[^"]+\.css)"', page).group(1)
            cases = [
                ("POST", "/handler?op=Ping", b"{}"),
                ("GET", "/api/auth/check?proxy=web&format=json", None),
                ("POST", "/api/public/whitelist", b'{"token":"nope","ip":"198.51.100.1"}'),
                ("GET", style, None),
            ]
            for method, path, body in cases:
                with self.subTest(path=path):
                    want = self.call(ql, method, path, "127.0.0.1:%d" % ql.port, body)
                    got = self.call(ql, method, path, evil, body)
                    self.assertEqual((got[0], got[2]), (want[0], want[2]))
                    self.assertNotIn(b"CONSOLE_HOSTS", got[2])

    def test_sign_in_protects_the_console_for_any_host(self):
        with Quaylock(env=AUTH, policy=POLICY) as ql:
            status, _, reply = self.call(ql, "GET", "/api/list", "rebind.evil.example")
            self.assertEqual((status, reply),
                             (401, b'{"error":"Unauthorized","login":true,"ok":false}\n'))
            status, headers, _ = self.call(ql, "GET", "/", "rebind.evil.example")
            self.assertEqual((status, headers["location"]), (303, "/login"))
            status, _, _ = self.call(ql, "GET", "/login", "rebind.evil.example")
            self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
