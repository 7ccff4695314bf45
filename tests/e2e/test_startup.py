"""Start-up of the real binary: log lines, PORT and DEBUG handling, exit status."""
import json
import os
import subprocess
import unittest

from harness import Quaylock, decide, port_is_free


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
        with Quaylock(env={"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw"},
                      settings=settings) as ql:
            lines = ql.log_lines()
            self.assertEqual(lines[3:6], [
                "Web UI login: enabled (PLUGIN_USER / PLUGIN_PASSWORD)",
                "Global admin IPs: 2 configured",
                "Trusted proxies (Caddy): 1 configured",
            ])
            self.assertNotIn("pw", ql.log())

    def test_data_file_line_without_data_dir_names_the_executable_dir(self):
        with Quaylock(env={"DATA_DIR": None}) as ql:
            exe_dir = os.path.dirname(os.path.abspath(os.environ.get("QUAYLOCK_BIN", "")))
            self.assertEqual(ql.log_lines()[2],
                             "Data file: " + os.path.join(exe_dir, "proxy_ip_whitelist.json"))


class PortCases(unittest.TestCase):
    def fixed_port(self, value, port):
        if not port_is_free(port):
            self.skipTest(f"port {port} is in use on this machine")
        ql = Quaylock(env={"PORT": value}, port=port)
        with ql:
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

    def test_unusable_port_values_exit_1_after_the_start_up_lines(self):
        for value in ["127.0.0.1:8080", "abc", "99999", "-1"]:
            with self.subTest(value=value):
                ql = Quaylock(env={"PORT": value}, wait=False)
                with ql:
                    code = ql.proc.wait(timeout=30)
                    self.assertEqual(code, 1)
                    lines = ql.log_lines()
                    self.assertEqual(lines[0], f"quaylock listening on 0.0.0.0:{value}")
                    self.assertTrue(lines[-1].startswith("listen tcp"), lines)

    def test_port_in_use_exits_1(self):
        with Quaylock() as first:
            second = Quaylock(env={"PORT": str(first.port)}, wait=False)
            with second:
                self.assertEqual(second.proc.wait(timeout=30), 1)
                self.assertIn("address already in use", second.log_lines()[-1])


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


if __name__ == "__main__":
    unittest.main()
