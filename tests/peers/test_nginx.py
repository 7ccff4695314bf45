"""Debian's nginx (auth_request) in front of the real binary, configured as
the README shows: a guarded site naming its rule, and one whose rule is
chosen by the host asked for."""
import http.client
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Quaylock, free_port

# The README's recipe, with the ports of the test. Two sites: one names its
# rule (?proxy=web), the other lets the host choose it.
NGINX_CONF = """daemon off;
master_process off;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;

  upstream quaylock {{
    server 127.0.0.1:{ql};
    keepalive 8;
  }}

  server {{
    listen 127.0.0.1:{named};
    location / {{
      auth_request /_quaylock;
      error_page 403 = @denied;
      proxy_pass http://127.0.0.1:{up};
    }}
    location = /_quaylock {{
      internal;
      proxy_pass http://quaylock/api/auth/check?proxy=web;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Real-IP $remote_addr;
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_set_header X-Forwarded-Host $host;
    }}
    location @denied {{
      rewrite ^ /api/auth/check?proxy=web? break;
      proxy_pass http://quaylock;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Real-IP $remote_addr;
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_set_header X-Forwarded-Host $host;
    }}
  }}

  server {{
    listen 127.0.0.1:{byhost};
    location / {{
      auth_request /_quaylock;
      error_page 403 = @denied;
      proxy_pass http://127.0.0.1:{up};
    }}
    location = /_quaylock {{
      internal;
      proxy_pass http://quaylock/api/auth/check;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Real-IP $remote_addr;
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_set_header X-Forwarded-Host $host;
    }}
    location @denied {{
      rewrite ^ /api/auth/check? break;
      proxy_pass http://quaylock;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Real-IP $remote_addr;
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_set_header X-Forwarded-Host $host;
    }}
  }}
}}
"""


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


def wait_port(port, proc, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("nginx exited with status %d" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port}")


def get(port, path="/", source=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


@unittest.skipIf(shutil.which("nginx") is None, "nginx is not installed")
class NginxAuthRequest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quaylock-nginx-")
        guarded = {"ipWhitelist": True, "caddyAuth": True}
        cls.ql = Quaylock(
            settings={"strictUnlisted": True, "trustedProxies": ["127.0.0.1"]},
            policy={"proxies": {
                "web": dict(guarded, ips=["127.0.0.3"]),
                "apps": dict(guarded, ips=["127.0.0.4"], hosts=["*.apps.example"]),
                "open": {"caddyAuth": True, "openAccess": True, "hosts": ["open.example"]}}}).start()
        cls.upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
        threading.Thread(target=cls.upstream.serve_forever, daemon=True).start()
        cls.named, cls.byhost = free_port(), free_port()
        conf = os.path.join(cls.tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(tmp=cls.tmp, ql=cls.ql.port, up=cls.upstream.server_address[1],
                                      named=cls.named, byhost=cls.byhost))
        cls.nginx_out = open(os.path.join(cls.tmp, "nginx.out"), "w")
        cls.nginx = subprocess.Popen(["nginx", "-p", cls.tmp, "-c", conf], stdout=cls.nginx_out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            wait_port(cls.named, cls.nginx)
            wait_port(cls.byhost, cls.nginx)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.nginx.terminate()
        cls.nginx.wait(timeout=20)
        cls.nginx_out.close()
        cls.upstream.shutdown()
        cls.ql.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def assertDenyPage(self, status, headers, body, title, proxy):
        self.assertEqual(status, 403)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertIn("frame-ancestors 'none'", headers["content-security-policy"])
        self.assertIn(title.encode(), body)
        self.assertIn(proxy.encode(), body)

    def test_allowlisted_client_reaches_the_upstream(self):
        status, _, body = get(self.named, "/app/x?y=1", source="127.0.0.3")
        self.assertEqual((status, body), (200, b"upstream-reached\n"))

    def test_refused_client_gets_the_deny_page_through_error_page(self):
        status, headers, body = get(self.named, "/app/x?proxy=other", source="127.0.0.2")
        self.assertDenyPage(status, headers, body, "IP not authorized", "web")
        self.assertIn(b"127.0.0.2", body)

    def test_forged_headers_from_the_client_are_not_believed(self):
        forged = {"X-Real-IP": "127.0.0.3", "X-Forwarded-For": "127.0.0.3",
                  "CF-Connecting-IP": "127.0.0.3", "True-Client-IP": "127.0.0.3"}
        status, _, body = get(self.named, "/", source="127.0.0.2", headers=forged)
        self.assertEqual(status, 403)
        self.assertIn(b"127.0.0.2", body)
        # On the site whose rule its host chooses, a forged X-Forwarded-Host
        # does not choose another: nginx sets it from the Host asked for.
        status, _, _ = get(self.byhost, "/", source="127.0.0.2",
                           headers={"Host": "nowhere.example", "X-Forwarded-Host": "open.example"})
        self.assertEqual(status, 403)

    def test_checks_keep_their_connections_to_quaylock(self):
        # HTTP/1.1 to the upstream block with keepalive: the checks of many
        # requests share a few connections that stay open between them.
        for _ in range(6):
            self.assertEqual(get(self.named, "/", source="127.0.0.3")[0], 200)
        out = subprocess.run(["ss", "-Htn", "state", "established",
                              "( dport = :%d )" % self.ql.port],
                             capture_output=True, text=True, check=True).stdout
        open_now = len(out.splitlines())
        self.assertGreaterEqual(open_now, 1, out)
        self.assertLess(open_now, 6, out)

    def test_the_host_chooses_the_rule(self):
        cases = [
            ("a listed client of the wildcard's rule", "x.apps.example", "127.0.0.4", 200, None),
            ("with a port and in capitals", "Y.Apps.Example:8080", "127.0.0.4", 200, None),
            ("another client of it", "x.apps.example", "127.0.0.3", 403, ("IP not authorized", "apps")),
            ("an open rule", "open.example", "127.0.0.2", 200, None),
            ("a host no rule lists, strict mode", "nowhere.example", "127.0.0.4", 403,
             ("Service unavailable", "")),
        ]
        for what, host, source, want, page in cases:
            with self.subTest(what):
                status, headers, body = get(self.byhost, "/", source=source, headers={"Host": host})
                if page is None:
                    self.assertEqual((status, body), (want, b"upstream-reached\n"))
                else:
                    self.assertDenyPage(status, headers, body, *page)


if __name__ == "__main__":
    unittest.main()
