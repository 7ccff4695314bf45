"""Debian's Caddy in front of the real binary, configured as the README shows."""
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Quaylock, port_from_log, signed_in

CADDYFILE = """{
	admin off
	auto_https off
	storage file_system {$STATE_DIR}/storage
}

http://:{$CADDY_PORT} {
	bind 127.0.0.1 ::1
	forward_auth 127.0.0.1:{$QL_PORT} {
		uri /api/auth/check?proxy={$PROXY_NAME}
		header_up X-Real-IP {remote_host}
		header_up -CF-Connecting-IP
		header_up -True-Client-IP
	}
	reverse_proxy 127.0.0.1:{$UP_PORT}
}

http://:{$CADDY_PORT} {
	bind {$CADDY_JSON_HOST}
	forward_auth 127.0.0.1:{$QL_PORT} {
		uri /api/auth/check?proxy={$PROXY_NAME}&format=json
		header_up X-Real-IP {remote_host}
		header_up -CF-Connecting-IP
		header_up -True-Client-IP
	}
	reverse_proxy 127.0.0.1:{$UP_PORT}
}
"""

# Caddy listens on port 0 and logs the port each listener got; the second
# site has an address of its own, as two sites without a host name on one
# address would be one site.
JSON_HOST = "127.0.0.9"
CADDY_LISTENERS = {host: re.compile(r'"msg":"port 0 listener","input_address":"%s:0",'
                                    r'"actual_address":"%s:(\d+)"' % (re.escape(a), re.escape(a)))
                   for host, a in (("127.0.0.1", "127.0.0.1"), ("::1", "[::1]"),
                                   (JSON_HOST, JSON_HOST))}

PROXY = "my web<&>"
PROXY_ENCODED = "my%20web%3C%26%3E"


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"upstream-reached\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def wait_port(host, port, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on {host}:{port}")


def get(host, port, path="/", source=None, headers=None):
    conn = http.client.HTTPConnection(host, port, timeout=30,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


@unittest.skipIf(shutil.which("caddy") is None, "caddy is not installed")
class CaddyForwardAuth(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quaylock-caddy-")
        cls.ql = Quaylock(
            settings={"strictUnlisted": False, "trustedProxies": ["127.0.0.1"]},
            policy={"proxies": {
                PROXY: {"ips": ["127.0.0.3"], "ipWhitelist": True, "caddyAuth": True}}}).start()

        cls.upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
        threading.Thread(target=cls.upstream.serve_forever, daemon=True).start()

        caddyfile = os.path.join(cls.tmp, "Caddyfile")
        with open(caddyfile, "w") as f:
            f.write(CADDYFILE)
        env = dict(os.environ, HOME=cls.tmp, XDG_CONFIG_HOME=cls.tmp + "/config",
                   XDG_DATA_HOME=cls.tmp + "/data", STATE_DIR=cls.tmp, CADDY_PORT="0",
                   CADDY_JSON_HOST=JSON_HOST, QL_PORT=str(cls.ql.port),
                   UP_PORT=str(cls.upstream.server_address[1]), PROXY_NAME=PROXY_ENCODED)
        log_path = os.path.join(cls.tmp, "caddy.log")
        cls.caddy_log = open(log_path, "w")
        cls.caddy = subprocess.Popen(["caddy", "run", "--config", caddyfile, "--adapter",
                                      "caddyfile"], env=env, stdout=cls.caddy_log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            # The port Caddy got on each listening address.
            cls.caddy_ports = {host: port_from_log(log_path, pattern, cls.caddy, "caddy")
                               for host, pattern in CADDY_LISTENERS.items()}
            for host, port in cls.caddy_ports.items():
                wait_port(host, port)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.caddy_port = cls.caddy_ports["127.0.0.1"]
        cls.caddy_json_port = cls.caddy_ports[JSON_HOST]

    @classmethod
    def tearDownClass(cls):
        cls.caddy.terminate()
        cls.caddy.wait(timeout=20)
        cls.upstream.shutdown()
        cls.ql.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def direct_check(self, client, fmt=""):
        """What quaylock itself answers for this client, asked as Caddy asks."""
        return get("127.0.0.1", self.ql.port, f"/api/auth/check?proxy={PROXY_ENCODED}{fmt}",
                   headers={"X-Real-IP": client})

    def test_allowlisted_client_reaches_the_upstream(self):
        status, _, body = get("127.0.0.1", self.caddy_port, "/", source="127.0.0.3")
        self.assertEqual((status, body), (200, b"upstream-reached\n"))

    def test_refused_client_gets_the_page_as_quaylock_wrote_it(self):
        # 127.0.0.1 is Caddy's own address, a trusted proxy: a client on
        # Caddy's host is judged like any other.
        for host, source, client in [("127.0.0.1", "127.0.0.2", "127.0.0.2"),
                                     ("127.0.0.1", "127.0.0.1", "127.0.0.1"),
                                     ("::1", None, "::1")]:
            with self.subTest(client=client):
                status, headers, body = get(host, self.caddy_ports[host], "/", source=source)
                want_status, want_headers, want_body = self.direct_check(client)
                self.assertEqual((status, want_status), (403, 403))
                self.assertEqual(body, want_body)
                for h in ["content-type", "cache-control", "x-robots-tag", "content-length"]:
                    self.assertEqual(headers[h], want_headers[h], h)
                self.assertIn(b"IP not authorized", body)
                self.assertIn(b"my web&lt;&amp;&gt;", body)

    def test_refused_client_gets_json_when_asked(self):
        status, headers, body = get(JSON_HOST, self.caddy_json_port, "/", source="127.0.0.2")
        self.assertEqual(status, 403)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(body, b'{"ok":false,"error":"source IP not whitelisted"}')
        self.assertEqual(json.loads(body)["error"], "source IP not whitelisted")

    def test_forged_headers_do_not_change_the_client_address(self):
        forged = {"X-Real-IP": "127.0.0.3", "x-real-ip": "127.0.0.3",
                  "CF-Connecting-IP": "127.0.0.3", "True-Client-IP": "127.0.0.3",
                  "X-Forwarded-For": "127.0.0.3"}
        status, _, _ = get("127.0.0.1", self.caddy_port, "/", source="127.0.0.2", headers=forged)
        self.assertEqual(status, 403)
        # And the client's own query cannot choose another rule.
        status, _, _ = get("127.0.0.1", self.caddy_port, "/x?proxy=other&format=json",
                           source="127.0.0.2")
        self.assertEqual(status, 403)


# The README's site block for a rule that takes access requests: the deny
# page's form posts to /.quaylock/request on the guarded site's origin, which
# goes to quaylock unchecked; everything else is checked first.
REQUESTS_CADDYFILE = """{
	admin off
	auto_https off
	storage file_system {$STATE_DIR}/storage
}

http://:{$CADDY_PORT} {
	bind 127.0.0.1
	handle /.quaylock/request {
		reverse_proxy 127.0.0.1:{$QL_PORT} {
			header_up X-Real-IP {remote_host}
			header_up -CF-Connecting-IP
			header_up -True-Client-IP
		}
	}
	handle {
		forward_auth 127.0.0.1:{$QL_PORT} {
			uri /api/auth/check?proxy={$PROXY_NAME}
			header_up X-Real-IP {remote_host}
			header_up -CF-Connecting-IP
			header_up -True-Client-IP
		}
		reverse_proxy 127.0.0.1:{$UP_PORT}
	}
}
"""


def post(host, port, path, body, source=None, headers=None):
    conn = http.client.HTTPConnection(host, port, timeout=30,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request("POST", path, body=json.dumps(body).encode(),
                     headers={"Content-Type": "application/json", **(headers or {})})
        r = conn.getresponse()
        return r.status, json.loads(r.read())
    finally:
        conn.close()


@unittest.skipIf(shutil.which("caddy") is None, "caddy is not installed")
class CaddyAccessRequests(unittest.TestCase):
    """A refused visitor asks through Caddy, the rule's token holder approves,
    and the visitor's next request passes."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quaylock-caddy-req-")
        rule = {"ips": [], "ipWhitelist": True, "caddyAuth": True, "requests": True}
        self.ql = Quaylock(
            # With sign-in, so that a token's session is held to its rule.
            env={"GEO_DISABLE": "1", "PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "caddy-Pass-9"},
            settings={"trustedProxies": ["127.0.0.1"]},
            policy={"proxies": {"web": dict(rule, token="w" * 48),
                                "db": dict(rule, token="d" * 48)}}).start()
        self.upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
        threading.Thread(target=self.upstream.serve_forever, daemon=True).start()
        caddyfile = os.path.join(self.tmp, "Caddyfile")
        with open(caddyfile, "w") as f:
            f.write(REQUESTS_CADDYFILE)
        env = dict(os.environ, HOME=self.tmp, XDG_CONFIG_HOME=self.tmp + "/config",
                   XDG_DATA_HOME=self.tmp + "/data", STATE_DIR=self.tmp, CADDY_PORT="0",
                   QL_PORT=str(self.ql.port), UP_PORT=str(self.upstream.server_address[1]),
                   PROXY_NAME="web")
        log_path = os.path.join(self.tmp, "caddy.log")
        self.caddy_log = open(log_path, "w")
        self.caddy = subprocess.Popen(["caddy", "run", "--config", caddyfile, "--adapter",
                                       "caddyfile"], env=env, stdout=self.caddy_log,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop)
        self.port = port_from_log(log_path, CADDY_LISTENERS["127.0.0.1"], self.caddy, "caddy")
        wait_port("127.0.0.1", self.port)

    def stop(self):
        self.caddy.terminate()
        self.caddy.wait(timeout=20)
        self.caddy_log.close()
        self.upstream.shutdown()
        self.ql.__exit__(None, None, None)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def page_pass(self, source):
        status, headers, body = get("127.0.0.1", self.port, "/", source=source,
                                    headers={"Accept": "text/html"})
        self.assertEqual(status, 403)
        self.assertIn("connect-src 'self'", headers["content-security-policy"])
        found = re.search(rb'data-proxy="web" data-pass="([^"]+)"', body)
        self.assertIsNotNone(found, body)
        return found.group(1).decode()

    def test_a_visitor_asks_through_caddy_and_the_owner_approves(self):
        visitor = "127.0.0.2"
        pass_ = self.page_pass(visitor)
        # Blind, or with a pass another address got, or naming another address
        # in a header Caddy replaces: refused.
        refused = {"error": "This page has expired; reload it and ask again.", "ok": False}
        self.assertEqual(post("127.0.0.1", self.port, "/.quaylock/request",
                              {"proxy": "web", "pass": "", "note": ""}, source=visitor),
                         (403, refused))
        self.assertEqual(post("127.0.0.1", self.port, "/.quaylock/request",
                              {"proxy": "web", "pass": pass_}, source="127.0.0.4",
                              headers={"X-Real-IP": visitor, "X-Forwarded-For": visitor}),
                         (403, refused))
        status, reply = post("127.0.0.1", self.port, "/.quaylock/request",
                             {"proxy": "web", "pass": pass_, "note": "from the lab"},
                             source=visitor)
        self.assertEqual((status, reply["ok"]), (200, True), reply)

        owner = signed_in(self.ql, {"token": "w" * 48})
        [req] = owner.json("GET", "/api/requests")["requests"]
        self.assertEqual((req["proxy"], req["address"], req["note"]),
                         ("web", visitor, "from the lab"))
        other = signed_in(self.ql, {"token": "d" * 48})
        self.assertEqual(other.json("GET", "/api/requests")["requests"], [])

        self.assertEqual(get("127.0.0.1", self.port, "/", source=visitor)[0], 403)
        approved = owner.json("POST", "/api/requests/approve",
                              {"id": req["id"], "lifetime": "1h"})
        self.assertTrue(approved["ok"], approved)
        status, _, body = get("127.0.0.1", self.port, "/", source=visitor)
        self.assertEqual((status, body), (200, b"upstream-reached\n"))
        # Only that address.
        self.assertEqual(get("127.0.0.1", self.port, "/", source="127.0.0.4")[0], 403)


if __name__ == "__main__":
    unittest.main()
