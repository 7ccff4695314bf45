"""Start-up and stop of the real binary: log lines, arguments, warnings, PORT
and DEBUG handling, signals, exit status."""
import fcntl
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

from harness import BIN, FakeGeo, Quaylock, decide, fetch, port_is_free, wait_until


SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class StartupLines(unittest.TestCase):
    def test_lines_in_order_without_optional_ones(self):
        with Quaylock() as ql:
            lines = ql.log_lines()
            addr = f"0.0.0.0:{ql.port}"
            self.assertEqual(lines[:3], [
                f"quaylock listening on {addr}",
                f"Web UI: http://{addr}",
                "Data file: " + ql.policy_path(),
            ])
            self.assertFalse(any("Global admin" in l or "Trusted proxies" in l or "login" in l
                                 for l in lines), lines)

    def test_optional_lines(self):
        settings = {"strictUnlisted": False, "adminIPs": ["10.0.0.1", "10.0.0.2"],
                    "trustedProxies": [{"ip": "127.0.0.1"}]}
        # A password no temporary path could contain by chance.
        with Quaylock(env={"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "Zq-Never-Logged-7"},
                      settings=settings) as ql:
            lines = ql.log_lines()
            self.assertEqual(lines[3:6], [
                "Web UI login: enabled (PLUGIN_USER / PLUGIN_PASSWORD)",
                "Global admin IPs: 2 configured",
                "Trusted proxies (Caddy): 1 configured",
            ])
            self.assertNotIn("Zq-Never-Logged-7", ql.log())

    def test_lines_naming_geolocation_settings_audit_and_dns(self):
        secret = "Zq-Secret-9"
        with tempfile.TemporaryDirectory() as d:
            trail = os.path.join(d, "trail.log")
            cases = [
                ({}, "Geolocation: online service https://127.0.0.1:9", None),
                ({"GEO_API_URL": f"https://user:{secret}@127.0.0.1:9/v1/?key={secret}",
                  "AUDIT_LOG": "-"},
                 "Geolocation: online service https://127.0.0.1:9/v1",
                 "Audit file: none (AUDIT_LOG=-)"),
                ({"GEO_DISABLE": "1", "AUDIT_LOG": trail},
                 "Geolocation: turned off (GEO_DISABLE=1)", "Audit file: " + trail),
            ]
            for env, geo, audit in cases:
                with self.subTest(env=env), Quaylock(env=env) as ql:
                    lines = ql.log_lines()
                    # Right after the lines that were there before them.
                    self.assertEqual(lines[3:6], [
                        geo, "Settings file: " + ql.settings_path(),
                        audit or "Audit file: " + os.path.join(ql.data_dir, "audit.log")])
                    self.assertTrue(lines[6].startswith("DNS servers: "), lines)
                    self.assertNotIn(secret, ql.log())

    def test_data_file_line_without_data_dir_names_the_executable_dir(self):
        with Quaylock(env={"DATA_DIR": None}) as ql:
            exe_dir = os.path.dirname(os.path.abspath(os.environ.get("QUAYLOCK_BIN", "")))
            self.assertEqual(ql.log_lines()[2],
                             "Data file: " + os.path.join(exe_dir, "proxy_ip_whitelist.json"))


class PortCases(unittest.TestCase):
    def fixed_port(self, value, port):
        if not port_is_free(port):
            self.skipTest(f"port {port} is in use on this machine")
        ql = Quaylock(env={"PORT": value}, port=port, wait=False)
        with ql:
            try:
                ql.wait_ready()
            except RuntimeError:
                # Taken since it was found free (by another run on this machine).
                if ql.log_lines() == [f"listen tcp 0.0.0.0:{port}: bind: address already in use"]:
                    self.skipTest(f"port {port} was taken on this machine")
                raise
            self.assertEqual(ql.log_lines()[:2], [f"quaylock listening on 0.0.0.0:{port}",
                                                  f"Web UI: http://0.0.0.0:{port}"])
            status, _, _ = ql.request("GET", "/nothing-here")
            self.assertEqual(status, 404)

    def test_default_port_7300(self):
        self.fixed_port(None, 7300)

    def test_empty_port_is_default(self):
        self.fixed_port("", 7300)

    def test_port_8080(self):
        self.fixed_port("8080", 8080)

    def test_port_0_takes_a_free_port_that_the_lines_name(self):
        with Quaylock(env={"PORT": "0", "METRICS_ADDR": "127.0.0.1:0"}) as ql:
            lines = ql.log_lines()
            self.assertNotIn(ql.port, (0, ql.metrics_port))
            self.assertEqual(lines[:2], [f"quaylock listening on 0.0.0.0:{ql.port}",
                                         f"Web UI: http://0.0.0.0:{ql.port}"])
            self.assertIn(f"Metrics: http://127.0.0.1:{ql.metrics_port}/metrics", lines)
            self.assertTrue(any(l.startswith("warning: the console needs no sign-in and listens "
                                             f"on 0.0.0.0:{ql.port}: ") for l in lines), lines)
            self.assertEqual(ql.request("GET", "/nothing-here")[0], 404)
            self.assertEqual(fetch(ql.metrics_port, "/healthz"), (200, "ok\n"))

    def test_unusable_port_values_exit_1_with_one_line(self):
        for value in ["127.0.0.1:8080", "abc", "99999", "-1"]:
            with self.subTest(value=value), tempfile.TemporaryDirectory() as tmp:
                # Stopped before anything is opened: no data directory, no
                # metrics listener.
                data = os.path.join(tmp, "data")
                ql = Quaylock(env={"PORT": value, "METRICS_ADDR": "127.0.0.1:0"}, data_dir=data,
                              wait=False)
                with ql:
                    code = ql.proc.wait(timeout=30)
                    self.assertEqual(code, 1)
                    lines = ql.log_lines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith(f"listen tcp 0.0.0.0:{value}: "), lines)
                    self.assertFalse(os.path.exists(data))

    def test_port_in_use_exits_1_without_claiming_to_listen(self):
        with Quaylock() as first:
            second = Quaylock(env={"PORT": str(first.port)}, wait=False)
            with second:
                self.assertEqual(second.proc.wait(timeout=30), 1)
                self.assertEqual(second.log_lines(), [
                    f"listen tcp 0.0.0.0:{first.port}: bind: address already in use"])


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def refused(host, port):
    """Whether nothing listens at host:port."""
    try:
        with socket.create_connection((host, port), timeout=5):
            return False
    except ConnectionRefusedError:
        return True


def exits_with_one_line(env, **kw):
    """Starts with `env` and expects exit status 1: the lone log line."""
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        ql = Quaylock(env=env, data_dir=data, wait=False, **kw)
        with ql:
            code = ql.proc.wait(timeout=30)
            lines = ql.log_lines()
            assert code == 1, (code, lines)
            assert len(lines) == 1, lines
            return lines[0], os.path.exists(data)


class ListenAddresses(unittest.TestCase):
    """LISTEN: where the service listens, in place of 0.0.0.0:$PORT."""

    @staticmethod
    def check(host, port, client):
        """Caddy's check on host:port for `client`: (status, body)."""
        conn = http.client.HTTPConnection(host, port, timeout=30)
        try:
            conn.request("GET", "/api/auth/check?proxy=web", headers={"X-Real-IP": client})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def test_each_form_listens_there_only_and_says_so(self):
        cases = [("127.0.0.1:0", "127.0.0.1", [("127.0.0.2", True)])]
        if have_ipv6_loopback():
            cases.append(("[::1]:0", "::1", [("127.0.0.1", True)]))
        for value, host, elsewhere in cases:
            with self.subTest(value=value), \
                    Quaylock(env={"LISTEN": value, "PORT": "abc", "PLUGIN_PEERS": None}) as ql:
                lines = ql.log_lines()
                shown = f"[{host}]" if ":" in host else host
                self.assertEqual(lines[:3], [f"quaylock listening on {shown}:{ql.port}",
                                             f"Web UI: http://{shown}:{ql.port}",
                                             "Data file: " + ql.policy_path()])
                # Loopback only: neither the open console nor the open
                # /handler is warned about.
                self.assertEqual([l for l in lines if l.startswith("warning: ")], [])
                self.assertEqual(ql.request("GET", "/nothing-here")[0], 404)
                self.assertEqual(decide(ql, "web", "203.0.113.7:1234"),
                                 {"reject": False, "unchange": True})
                for other, _ in elsewhere:
                    self.assertTrue(refused(other, ql.port), other)

    def test_several_addresses_served_alike(self):
        second = "[::1]:0" if have_ipv6_loopback() else "127.0.0.2:0"
        second_host = "::1" if have_ipv6_loopback() else "127.0.0.2"
        policy = {"proxies": {"web": {"ips": ["203.0.113.0/24"], "ipWhitelist": True,
                                      "caddyAuth": True}}}
        settings = {"strictUnlisted": False, "adminIPs": [],
                    "trustedProxies": [{"ip": "127.0.0.1"}, {"ip": "::1"}, {"ip": "127.0.0.2"}]}
        with Quaylock(env={"LISTEN": f"127.0.0.1:0, {second}"}, policy=policy,
                      settings=settings) as ql:
            lines = ql.log_lines()
            listening = [l for l in lines if l.startswith("quaylock listening on ")]
            self.assertEqual(len(listening), 2, lines)
            self.assertEqual(listening[0], f"quaylock listening on 127.0.0.1:{ql.port}")
            shown = second.rsplit(":", 1)[0]
            self.assertTrue(listening[1].startswith(f"quaylock listening on {shown}:"), lines)
            other_port = int(listening[1].rsplit(":", 1)[1])
            self.assertNotEqual(other_port, ql.port)
            self.assertEqual(lines[2], f"Web UI: http://127.0.0.1:{ql.port}")
            self.assertEqual([l for l in lines if l.startswith("warning: ")], [])
            for client, status in (("203.0.113.7", 200), ("198.51.100.7", 403)):
                reply = self.check("127.0.0.1", ql.port, client)
                self.assertEqual(reply[0], status, client)
                self.assertEqual(self.check(second_host, other_port, client), reply, client)

    def test_an_address_beyond_loopback_is_warned_about(self):
        wildcards = ["0.0.0.0:"] + (["[::]:"] if have_ipv6_loopback() else [])
        for wildcard in wildcards:
            env = {"LISTEN": f"127.0.0.1:0,{wildcard}0", "PLUGIN_PEERS": None}
            with self.subTest(wildcard=wildcard), Quaylock(env=env) as ql:
                lines = ql.log_lines()
                named = [l for l in lines if l.startswith("quaylock listening on " + wildcard)]
                self.assertEqual(len(named), 1, lines)
                address = named[0].rsplit(" ", 1)[1]
                # Every interface: 127.0.0.2 too, over IPv4 also for [::].
                port = int(address.rsplit(":", 1)[1])
                self.assertEqual(fetch(port, "/nothing-here", host="127.0.0.2")[0], 404)
                warnings = [l for l in lines if l.startswith("warning: ")]
                self.assertEqual(len(warnings), 2, warnings)
                self.assertTrue(warnings[0].startswith(
                    f"warning: the console needs no sign-in and listens on {address}: "), warnings)
                self.assertTrue(warnings[1].startswith(
                    f"warning: /handler answers any peer on {address}: "), warnings)

    def test_unusable_values_exit_1_with_one_line_before_anything_opens(self):
        for value, message in [
                ("127.0.0.1", "listen tcp 127.0.0.1: missing port in address"),
                ("127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port 99999"),
                ("localhost:7300", 'listen tcp localhost:7300: "localhost" is not an IP address'),
                ("::1:7300", "listen tcp ::1:7300: too many colons in address"),
                ("127.0.0.1:0,", '"127.0.0.1:0," has an empty address'),
                (",", '"," has an empty address')]:
            with self.subTest(value=value):
                line, data_made = exits_with_one_line(
                    {"LISTEN": value, "METRICS_ADDR": "127.0.0.1:0"})
                self.assertEqual(line, "not starting: LISTEN: " + message)
                self.assertFalse(data_made)

    def test_an_address_that_cannot_be_bound_stops_the_start(self):
        with Quaylock(env={"LISTEN": "127.0.0.1:0"}) as first:
            taken = f"127.0.0.1:{first.port}"
            for value, line in [
                    (f"127.0.0.2:0,{taken}", f"listen tcp {taken}: bind: address already in use"),
                    # TEST-NET: never an address of this host.
                    ("127.0.0.1:0,192.0.2.1:0",
                     "listen tcp 192.0.2.1:0: bind: cannot assign requested address")]:
                with self.subTest(value=value):
                    self.assertEqual(exits_with_one_line({"LISTEN": value})[0], line)

    def test_metrics_address_forms(self):
        forms = [("127.0.0.1:0", "127.0.0.1")]
        if have_ipv6_loopback():
            forms.append(("[::1]:0", "::1"))
        for value, host in forms:
            with self.subTest(value=value), \
                    Quaylock(env={"LISTEN": "127.0.0.1:0", "METRICS_ADDR": value}) as ql:
                shown = f"[{host}]" if ":" in host else host
                self.assertIn(f"Metrics: http://{shown}:{ql.metrics_port}/metrics", ql.log_lines())
                self.assertEqual(fetch(ql.metrics_port, "/healthz", host=host), (200, "ok\n"))
        for value, line in [
                ("localhost:9300", 'not starting: METRICS_ADDR: listen tcp localhost:9300: '
                                   '"localhost" is not an IP address'),
                ("[127.0.0.1]:9300", 'not starting: METRICS_ADDR: listen tcp [127.0.0.1]:9300: '
                                     '"127.0.0.1" is not an IPv6 address'),
                ("192.0.2.1:0", "not starting: METRICS_ADDR: listen tcp 192.0.2.1:0: bind: "
                                "cannot assign requested address")]:
            with self.subTest(value=value):
                self.assertEqual(exits_with_one_line({"METRICS_ADDR": value})[0], line)


class DebugLines(unittest.TestCase):
    def run_check(self, debug):
        with Quaylock(env={"DEBUG": debug}) as ql:
            decide(ql, "web", "203.0.113.7:1234")
            return [l for l in ql.log_lines() if l.startswith("[DEBUG]")]

    def test_only_exactly_1_enables_debug(self):
        self.assertTrue(self.run_check("1"))
        for value in ["true", " 1", "01"]:
            with self.subTest(value=value):
                self.assertEqual(self.run_check(value), [])


class Arguments(unittest.TestCase):
    def run_binary(self, *args):
        return subprocess.run([os.path.abspath(BIN), *args], capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL)

    def test_version_help_and_anything_else(self):
        version = self.run_binary("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^quaylock \d+\.\d+\.\d+( \(.+\))?\n$")
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                shown = self.run_binary(flag)
                self.assertEqual(shown.returncode, 0)
                self.assertTrue(shown.stdout.startswith("Usage: quaylock"), shown.stdout)
                for name in ("PORT", "DATA_DIR", "DEBUG", "GEO_DISABLE", "GEO_DB", "GEO_API_URL",
                             "SSL_CERT_FILE", "SSL_CERT_DIR", "PLUGIN_USER", "PLUGIN_PASSWORD",
                             "ETCD_ENDPOINTS", "ETCD_PREFIX", "ETCD_USER", "ETCD_PASSWORD",
                             "ETCD_CA_FILE", "ETCD_CERT_FILE", "ETCD_KEY_FILE"):
                    self.assertRegex(shown.stdout, r"(?m)^  %s +\S" % name)
        for args in (["--bogus"], ["serve"], ["--version", "--help"]):
            with self.subTest(args=args):
                wrong = self.run_binary(*args)
                self.assertEqual(wrong.returncode, 2)
                self.assertEqual(wrong.stdout, "")
                self.assertTrue(wrong.stderr.startswith("Usage: quaylock"), wrong.stderr)

    def test_help_lists_every_variable_of_the_readme(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        table = readme[readme.index("| Variable |"):]
        table = table[:table.index("\n\n")]
        documented = set(re.findall(r"`([A-Z][A-Z0-9_]+)`", "\n".join(
            line.split("|")[1] for line in table.splitlines()[2:])))
        # The names column: two spaces in, one name or several behind commas.
        shown = set()
        for names in re.findall(r"(?m)^  ([A-Z][A-Z0-9_]*(?:, [A-Z][A-Z0-9_]*)*)(?: |$)",
                                self.run_binary("--help").stdout):
            shown.update(names.split(", "))
        with open(os.path.join(SOURCE_DIR, "src/core/config.cc")) as f:
            read = set(re.findall(r'"([A-Z][A-Z0-9_]*)"', f.read()))
        self.assertIn("PLUGIN_PEERS", read)
        self.assertEqual(shown, documented)
        self.assertEqual(read - documented, set())


class Warnings(unittest.TestCase):
    def warnings(self, env, **kw):
        with Quaylock(env=env, **kw) as ql:
            return [l for l in ql.log_lines() if l.startswith("warning: ")]

    def test_risky_settings_each_get_one_line(self):
        countries = {"proxies": {"geo": {"allowedCountries": ["DE"], "geoRestrict": True},
                                 "web": {"ipWhitelist": True}}}
        cases = [
            ({}, None, ["warning: the console needs no sign-in and listens on 0.0.0.0:"]),
            ({"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "Zq-Never-Logged-7"}, None, []),
            ({"PLUGIN_USER": "admin"}, None,
             ["warning: PLUGIN_USER is set without PLUGIN_PASSWORD: sign-in needs both, so the "
              "console stays open"]),
            ({"PLUGIN_PASSWORD": "Zq-Never-Logged-7"}, None, ["warning: PLUGIN_PASSWORD is set without PLUGIN_USER"]),
            ({"PLUGIN_USER": "a", "PLUGIN_PASSWORD": "b", "GEO_DISABLE": "1"}, countries,
             ["warning: GEO_DISABLE=1: the allowed countries of 1 rule are not checked"]),
            ({"PLUGIN_USER": "a", "PLUGIN_PASSWORD": "b", "GEO_DISABLE": "1"}, None, []),
            ({"PLUGIN_USER": "a", "PLUGIN_PASSWORD": "b", "PLUGIN_PEERS": ""}, None,
             ["warning: /handler answers any peer on 0.0.0.0:"]),
        ]
        for env, policy, want in cases:
            with self.subTest(env=env, policy=policy is not None):
                # Only the last case leaves /handler open to any peer.
                got = self.warnings({"PLUGIN_PEERS": "127.0.0.1", **env}, policy=policy)
                self.assertEqual(len(got), len(want), got)
                for line, start in zip(got, want):
                    self.assertTrue(line.startswith(start), line)
                self.assertNotIn("Zq-Never-Logged-7", "".join(got))


class Signals(unittest.TestCase):
    def test_sigterm_lets_a_request_under_way_finish(self):
        policy = {"proxies": {"web": {"allowedCountries": ["DE"], "geoRestrict": True}}}
        with FakeGeo() as geo, Quaylock(env=geo.env(), policy=policy) as ql:
            geo.command({"op": "route", "path": "/203.0.113.7/json/", "mode": "gate",
                         "status": 200, "body": json.dumps({"country_code": "DE", "city": "X"})})
            idle = socket.create_connection(("127.0.0.1", ql.port))  # a kept-alive client
            replies = []
            asking = threading.Thread(target=lambda: replies.append(
                decide(ql, "web", "203.0.113.7:1")))
            asking.start()
            deadline = time.time() + 30
            while geo.lookups("203.0.113.7") == 0 and time.time() < deadline:
                time.sleep(0.02)
            ql.signal(signal.SIGTERM)
            ql.wait_log(lambda l: l.startswith("SIGTERM: stopping"))
            # No new connection is taken, and the idle one is closed.
            idle.settimeout(30)
            self.assertEqual(idle.recv(1), b"")
            idle.close()
            self.assertIsNone(ql.proc.poll())
            geo.command({"op": "release"})
            asking.join(30)
            self.assertEqual(replies, [{"reject": False, "unchange": True}])
            self.assertEqual(ql.proc.wait(timeout=30), 0)
            self.assertEqual(ql.log_lines()[-1], "stopped")
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", ql.port), timeout=5).close()

    def test_sigterm_is_answered_while_a_reload_is_held_on_the_disk(self):
        # The audit file is a pipe the test does not read yet. A hand edit's
        # audit line is larger than the pipe holds: the reload that writes
        # it stays blocked in write(2), with the store's writer lock held,
        # until the test reads.
        tmp = tempfile.mkdtemp(prefix="quaylock-e2e-pipe-")
        pipe = os.path.join(tmp, "audit.pipe")
        os.mkfifo(pipe)
        reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
        try:
            with Quaylock(env={"AUDIT_LOG": pipe, "GEO_DISABLE": "1"}) as ql:
                many = [f"10.{i // 250}.{i % 250}.1" for i in range(20000)]
                with open(ql.policy_path(), "w") as f:
                    json.dump({"proxies": {"web": {"ips": many, "ipWhitelist": True}}}, f)
                capacity = fcntl.fcntl(reader, fcntl.F_GETPIPE_SZ)

                def held():
                    waiting = bytearray(4)
                    fcntl.ioctl(reader, termios.FIONREAD, waiting)
                    return int.from_bytes(waiting, sys.byteorder) == capacity
                wait_until(held, "the reload's audit line filling the pipe")
                ql.signal(signal.SIGTERM)
                ql.wait_log(lambda l: l.startswith("SIGTERM: stopping"))
                ql.wait_log(lambda l: l == "stopped")
                self.assertTrue(held(), "the reload went on before the stop")
                os.set_blocking(reader, True)
                while os.read(reader, 1 << 16):
                    pass
                self.assertEqual(ql.proc.wait(timeout=30), 0)
        finally:
            os.close(reader)
            shutil.rmtree(tmp)

    def test_sigint_stops_at_once_when_idle(self):
        with Quaylock() as ql:
            ql.signal(signal.SIGINT)
            self.assertEqual(ql.proc.wait(timeout=30), 0)
            self.assertEqual(ql.log_lines()[-2:], [
                "SIGINT: stopping; requests under way have up to 5 s", "stopped"])


if __name__ == "__main__":
    unittest.main()
