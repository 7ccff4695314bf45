"""The resolver's settings at start: DNS_SERVERS or DNS_GRACE that cannot be
used stops the start with one line naming the variable and the value, and
exit status 1; good values start the service."""
import ipaddress
import os
import subprocess
import unittest

from harness import BIN, Quaylock

SERVER_FORMS = "is not a DNS server (an IP address, ip:port, or [IPv6 address]:port)"
DURATION_FORMS = "is not a duration from 1s to 24h (like 90s, 5m or 1h30m)"


def resolv_conf_servers():
    """The nameserver lines of /etc/resolv.conf as ip:port, or None where
    the resolver would not read them plainly (none at all, or one with a
    zone)."""
    try:
        with open("/etc/resolv.conf") as f:
            words = [line.split() for line in f if line.strip() and line[0] not in "#;"]
    except OSError:
        return None
    servers = []
    for w in words:
        if w[0] != "nameserver":
            continue
        try:
            ip = ipaddress.ip_address(w[1])
        except (IndexError, ValueError):
            return None
        if "%" in w[1]:
            return None
        servers.append(f"[{ip}]:53" if ip.version == 6 else f"{ip}:53")
    return servers or None


class DnsSettings(unittest.TestCase):
    def test_unusable_values_stop_the_start_with_one_line(self):
        cases = [
            ({"DNS_SERVERS": "192.0.2.53, resolver.lan:53"},
             f'not starting: DNS_SERVERS: "resolver.lan:53" {SERVER_FORMS}'),
            ({"DNS_SERVERS": "192.0.2.53:70000"},
             f'not starting: DNS_SERVERS: "192.0.2.53:70000" {SERVER_FORMS}'),
            ({"DNS_SERVERS": "[192.0.2.53]:53"},
             f'not starting: DNS_SERVERS: "[192.0.2.53]:53" {SERVER_FORMS}'),
            ({"DNS_GRACE": "forever"}, f'not starting: DNS_GRACE: "forever" {DURATION_FORMS}'),
            ({"DNS_GRACE": "25h"}, f'not starting: DNS_GRACE: "25h" {DURATION_FORMS}'),
        ]
        for env, line in cases:
            with self.subTest(env=env):
                with Quaylock(env=env, wait=False) as ql:
                    self.assertEqual(ql.proc.wait(timeout=30), 1)
                    self.assertEqual(ql.log_lines(), [line])

    def test_good_values_start_the_service_and_a_line_names_the_servers(self):
        system = "DNS servers: the system's (/etc/resolv.conf: %s)" % ", ".join(
            resolv_conf_servers() or [])
        for env, line in (
                ({"DNS_SERVERS": "127.0.0.1:5353, [::1]:53, ::1", "DNS_GRACE": "90s"},
                 "DNS servers: 127.0.0.1:5353, [::1]:53, [::1]:53"),
                ({"DNS_SERVERS": "", "DNS_GRACE": ""}, system)):
            with self.subTest(env=env):
                with Quaylock(env=env) as ql:
                    self.assertIsNone(ql.proc.poll())
                    got = [l for l in ql.log_lines() if "DNS" in l]
                    if env["DNS_SERVERS"] or resolv_conf_servers() is not None:
                        self.assertEqual(got, [line])
                    else:  # a file the test cannot read as the resolver does
                        self.assertEqual(len(got), 1, got)
                        self.assertTrue(got[0].startswith(system[:system.index("%")]), got)

    def test_help_names_both(self):
        shown = subprocess.run([os.path.abspath(BIN), "--help"], capture_output=True, text=True,
                               timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(shown.returncode, 0)
        for name in ("DNS_SERVERS", "DNS_GRACE"):
            self.assertRegex(shown.stdout, r"(?m)^  %s +\S" % name)


if __name__ == "__main__":
    unittest.main()
