"""Debian's Prometheus scraping the real binary's metrics listener, with the
scrape job the README shows (a shorter interval), on loopback only."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from harness import Quaylock, decide, port_from_log

CONFIG = """global:
  scrape_interval: 1s
scrape_configs:
  - job_name: quaylock
    scrape_interval: 1s
    static_configs:
      - targets: ["127.0.0.1:{port}"]
"""
# What Prometheus logs once its web listener is bound.
LISTENING = re.compile(r'msg="Listening on" address=127\.0\.0\.1:(\d+)(?=\s)')


def query(port, expr):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.load(r)["data"]["result"]
    except OSError:
        return None


@unittest.skipUnless(shutil.which("prometheus"), "Debian's prometheus package is not installed")
class Scrape(unittest.TestCase):
    def test_prometheus_scrapes_the_decision_counter(self):
        tmp = tempfile.mkdtemp(prefix="quaylock-prometheus-")
        config = os.path.join(tmp, "prometheus.yml")
        prom_log = os.path.join(tmp, "prometheus.log")
        # Both listen on port 0 and say which port they got: quaylock first,
        # since the scrape job names its port.
        with Quaylock(env={"GEO_DISABLE": "1", "METRICS_ADDR": "127.0.0.1:0"}) as ql:
            with open(config, "w") as f:
                f.write(CONFIG.format(port=ql.metrics_port))
            decide(ql, "web", "203.0.113.7:1")
            with open(prom_log, "w") as log:
                prom = subprocess.Popen(
                    ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={tmp}/data",
                     "--web.listen-address=127.0.0.1:0"],
                    stdout=subprocess.DEVNULL, stderr=log)
            try:
                prom_port = port_from_log(prom_log, LISTENING, prom, "prometheus")
                expr = 'sum(quaylock_decisions_total{endpoint="frp",code="no_rule"})'
                deadline, result = time.time() + 90, None
                while time.time() < deadline:
                    result = query(prom_port, expr)
                    if result:
                        break
                    time.sleep(0.5)
                with open(prom_log) as f:
                    log = f.read()
                self.assertTrue(result, "no scrape within 90 s:\n" + log[-3000:])
                self.assertEqual(float(result[0]["value"][1]), 1.0)
                up = query(prom_port, 'up{job="quaylock"}')
                self.assertEqual(up[0]["value"][1], "1")
            finally:
                prom.terminate()
                try:
                    prom.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    prom.kill()
                    prom.wait()
                shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
