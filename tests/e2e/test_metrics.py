"""Metrics, health and the operator's log lines through the real binary."""
import json
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

from harness import (ConsoleClient, FakeGeo, Quaylock, decide, fetch, wait_until)

AUTH = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "Zq-Never-Logged-7", "GEO_DISABLE": "1"}
LINE = re.compile(r'^(\w+)(\{.*\})? (\S+)$')


def samples(text):
    """{(name, labels text): value} of a /metrics page."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            m = LINE.match(line)
            out[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return out


def with_metrics(env=None, **kw):
    """An instance whose metrics listener takes a free port: .metrics_port once started."""
    return Quaylock(env={**AUTH, "METRICS_ADDR": "127.0.0.1:0", **(env or {})}, **kw)


class Counters(unittest.TestCase):
    def test_counters_move_with_requests_and_promtool_accepts_the_page(self):
        policy = {"proxies": {"web": {"ips": ["203.0.113.0/24"], "ipWhitelist": True}}}
        settings = {"strictUnlisted": False, "adminIPs": [], "trustedProxies": [{"ip": "127.0.0.1"}]}
        ql = with_metrics(policy=policy, settings=settings)
        with ql:
            port = ql.metrics_port
            c = ConsoleClient(ql)
            proxy = lambda p, e, r: ("quaylock_proxy_decisions_total",
                                     f'{{proxy="{p}",endpoint="{e}",result="{r}"}}')
            code = lambda e, name, allowed: ("quaylock_decisions_total",
                                             f'{{endpoint="{e}",code="{name}",allowed="{allowed}"}}')
            cases = [
                ("frp listed", lambda: decide(ql, "web", "203.0.113.7:1"),
                 [code("frp", "listed", "true"), proxy("web", "frp", "allowed")]),
                ("frp not listed", lambda: decide(ql, "web", "198.51.100.1:1"),
                 [code("frp", "not_listed", "false"), proxy("web", "frp", "refused")]),
                ("frp without a rule", lambda: decide(ql, "other", "198.51.100.1:1"),
                 [code("frp", "no_rule", "true"), proxy("", "frp", "allowed")]),
                ("auth", lambda: ql.request("GET", "/api/auth/check?proxy=web",
                                            headers={"X-Forwarded-For": "198.51.100.2"}),
                 [code("auth", "caddy_auth_off", "true"), proxy("web", "auth", "allowed")]),
                ("wrong password", lambda: c.post("/api/login", {"username": "admin",
                                                                 "password": "wrong"}),
                 [("quaylock_signins_total", '{method="password",result="failed"}')]),
                ("sign-in", lambda: c.post("/api/login", {"username": "admin",
                                                          "password": AUTH["PLUGIN_PASSWORD"]}),
                 [("quaylock_signins_total", '{method="password",result="ok"}'),
                  ("quaylock_sessions", "")]),
                ("a change", lambda: c.post("/api/ip/add", {"name": "web", "ip": "192.0.2.1"}),
                 [("quaylock_saves_total", '{document="policy",result="ok"}'),
                  ("quaylock_policy_changes_total", '{action="ip.add"}'),
                  ("quaylock_policy_version", ""),
                  ("quaylock_http_requests_total", '{route="/api/ip/add"}')]),
            ]
            for name, act, moved in cases:
                with self.subTest(name):
                    before = samples(fetch(port, "/metrics")[1])
                    act()
                    after = samples(fetch(port, "/metrics")[1])
                    for key in moved:
                        self.assertGreater(after.get(key, 0), before.get(key, 0), key)
                    # Decisions counted once each.
                    for key in moved:
                        if key[0] == "quaylock_decisions_total":
                            self.assertEqual(after[key] - before.get(key, 0), 1, key)

            status, page = fetch(port, "/metrics")
            self.assertEqual(status, 200)
            self.assertIn('quaylock_build_info{version="', page)
            self.assertIn('quaylock_decision_duration_seconds_bucket{endpoint="frp",le="+Inf"}', page)
            self.assertNotIn(AUTH["PLUGIN_PASSWORD"], page)
            if shutil.which("promtool"):
                check = subprocess.run(["promtool", "check", "metrics"], input=page.encode(),
                                       capture_output=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_a_proxy_named_by_a_scanner_grows_no_series(self):
        ql = with_metrics()
        with ql:
            port = ql.metrics_port
            for i in range(20):
                decide(ql, f"scan-{i}", "198.51.100.1:1")
            self.assertNotIn("scan-", fetch(port, "/metrics")[1])

    def test_without_metrics_addr_nothing_listens_and_a_bad_one_stops_the_start(self):
        with Quaylock(env=AUTH) as ql:
            self.assertFalse(any("Metrics" in l for l in ql.log_lines()))
        bad = Quaylock(env={**AUTH, "METRICS_ADDR": "127.0.0.1"}, wait=False)
        with bad:
            self.assertEqual(bad.proc.wait(timeout=30), 1)
            self.assertIn("not starting: METRICS_ADDR: listen tcp 127.0.0.1: missing port in address",
                          bad.log())


class Health(unittest.TestCase):
    def test_healthz_and_readyz_while_serving_and_stopping(self):
        policy = {"proxies": {"geo": {"allowedCountries": ["DE"], "geoRestrict": True}}}
        with FakeGeo() as geo:
            ql = with_metrics(env={**geo.env(), "GEO_DISABLE": None}, policy=policy)
            with ql:
                port = ql.metrics_port
                self.assertEqual(fetch(port, "/healthz"), (200, "ok\n"))
                self.assertEqual(fetch(port, "/readyz"), (200, "ready\n"))
                # A request under way keeps the drain going: readiness ends first.
                geo.command({"op": "route", "path": "/81.2.69.1/json/", "mode": "gate",
                             "status": 200, "body": json.dumps({"country_code": "DE"})})
                asking = threading.Thread(target=lambda: decide(ql, "geo", "81.2.69.1:1"))
                asking.start()
                wait_until(lambda: geo.lookups("81.2.69.1") > 0, "the lookup to start")
                ql.signal(signal.SIGTERM)
                ql.wait_log(lambda l: l.startswith("SIGTERM"))
                self.assertEqual(fetch(port, "/readyz"), (503, "stopping\n"))
                self.assertEqual(fetch(port, "/healthz")[0], 200)
                geo.command({"op": "release"})
                asking.join(30)
                self.assertEqual(ql.proc.wait(timeout=30), 0)


class Logs(unittest.TestCase):
    def test_times_are_utc_rfc3339_and_json_lines_carry_the_same_text(self):
        with Quaylock(env=AUTH) as text_ql:
            text = [t.replace(str(text_ql.port), "P").replace(text_ql.data_dir, "D")
                    for t in text_ql.log_lines()]
            raw = text_ql.log().splitlines()[0]
        self.assertRegex(raw, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z quaylock listening on ")
        with Quaylock(env={**AUTH, "LOG_FORMAT": "json"}) as ql:
            wait_until(lambda: len(ql.log().splitlines()) >= len(text), "the start-up lines")
            lines = [json.loads(l) for l in ql.log().splitlines()]
        self.assertEqual([l["msg"].replace(str(ql.port), "P").replace(ql.data_dir, "D")
                          for l in lines[:len(text)]], text)
        for l in lines:
            self.assertEqual(list(l), ["time", "level", "msg"])
            self.assertRegex(l["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_refusals_are_logged_with_a_cap_per_second(self):
        with Quaylock(env=AUTH, settings={"strictUnlisted": True, "adminIPs": [],
                                          "trustedProxies": []}) as ql:
            for _ in range(60):
                decide(ql, "web", "198.51.100.1:1")
            # A refusal in a later second reports what the cap held back.
            first = ql.log().splitlines()[-1][:19]
            wait_until(lambda: time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) > first,
                       "the next second")
            decide(ql, "web", "198.51.100.1:1")
            lines = ql.log().splitlines()
        refused = [l for l in lines if " refused frp " in l]
        held = sum(int(l.split()[1]) for l in lines if l.endswith("refusal lines not logged"))
        self.assertEqual(len(refused) + held, 61)
        per_second = {}
        for l in refused:
            per_second[l[:19]] = per_second.get(l[:19], 0) + 1
        self.assertLessEqual(max(per_second.values()), 20, per_second)

    def test_geolocation_failures_are_logged_once_a_minute_per_cause(self):
        policy = {"proxies": {"geo": {"allowedCountries": ["DE"], "geoRestrict": True}}}
        # The default GEO_API_URL of the harness is a closed loopback port.
        with Quaylock(env={**AUTH, "GEO_DISABLE": None}, policy=policy) as ql:
            for i in range(1, 4):
                decide(ql, "geo", f"81.2.69.{i}:1")
            lines = [l for l in ql.log_lines() if l.startswith("geolocation: ")]
        self.assertEqual(len(lines), 1, lines)


if __name__ == "__main__":
    unittest.main()
