#!/usr/bin/env python3
"""DNS name entries and the hot path: /handler's p99 under load (wrk) while
quaylock resolves 1,000 names it was just given, against runs with nothing to
resolve before and after. A local DNS server (tests/dns/fake_dns.py) answers
on loopback; the names arrive by a hand edit of the policy file.

Usage: dns_bench.py BINARY [--seconds N]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_DNS = os.path.join(HERE, "..", "tests", "dns", "fake_dns.py")
NAMES = 1000
WRK = """
wrk.method = "POST"
wrk.path = "/handler?op=NewUserConn&version=0.1.0"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"version":"0.1.0","op":"NewUserConn","content":{"user":{"user":"","metas":null,"run_id":"r"},"proxy_name":"web","proxy_type":"tcp","remote_addr":"203.0.113.20:51234"}}'
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %.1f %.1f\\n", summary.requests, latency:percentile(50),
    latency:percentile(99)))
end
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_atomically(path, obj):
    with open(path + ".new", "w") as f:
        json.dump(obj, f)
    os.replace(path + ".new", path)


def wrk(port, script, seconds):
    out = subprocess.run(["wrk", "-t1", "-c32", f"-d{seconds}s", "-s", script,
                          f"http://127.0.0.1:{port}"], capture_output=True, text=True, check=True)
    line = next(l for l in out.stdout.splitlines() if l.startswith("RESULT"))
    _, requests, p50, p99 = line.split()
    return int(requests) / seconds, float(p50), float(p99)


def questions(log):
    if not os.path.exists(log):
        return 0
    with open(log) as f:
        return sum(1 for _ in f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--seconds", type=int, default=6)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="quaylock-dns-bench-")
    procs = []
    try:
        zone = os.path.join(tmp, "zone.json")
        write_atomically(zone, {"names": {
            f"h{i}.example.test": {"A": [f"198.18.{i // 250}.{i % 250}"],
                                   "AAAA": [f"2001:db8::{i:x}"], "ttl": 30}
            for i in range(NAMES)}})
        dns = subprocess.Popen([sys.executable, FAKE_DNS, zone], stdout=subprocess.PIPE, text=True)
        procs.append(dns)
        dns_port = int(dns.stdout.readline())
        data = os.path.join(tmp, "data")
        os.makedirs(data)
        policy = os.path.join(data, "proxy_ip_whitelist.json")
        web = {"ips": [{"ip": f"198.51.100.{i}"} for i in range(1, 20)] + [{"ip": "203.0.113.20"}],
               "ipWhitelist": True}
        write_atomically(policy, {"proxies": {"web": web}})
        port = free_port()
        env = {**os.environ, "PORT": str(port), "DATA_DIR": data, "GEO_DISABLE": "1",
               "DNS_SERVERS": f"127.0.0.1:{dns_port}"}
        ql = subprocess.Popen([args.binary], env=env, stderr=subprocess.DEVNULL)
        procs.append(ql)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        script = os.path.join(tmp, "handler.lua")
        with open(script, "w") as f:
            f.write(WRK)

        rows = [("nothing to resolve", wrk(port, script, args.seconds))]

        # The names arrive a second into the run; the run lasts until they
        # are all answered, at least.
        def give_names():
            time.sleep(1)
            names = {"ips": [{"ip": f"h{i}.example.test"} for i in range(NAMES)],
                     "ipWhitelist": True}
            write_atomically(policy, {"proxies": {"web": web, "names": names}})
        t = threading.Thread(target=give_names)
        t.start()
        during = wrk(port, script, args.seconds)
        t.join()
        asked = questions(zone + ".log")
        rows.append((f"resolving {NAMES} names", during))
        rows.append(("nothing to resolve again", wrk(port, script, args.seconds)))

        print(f"DNS names and /handler (keep-alive, 32 connections, {args.seconds} s a run):")
        print(f"  {'':28} {'req/s':>9} {'p50 us':>9} {'p99 us':>9}")
        for what, (rps, p50, p99) in rows:
            print(f"  {what:28} {rps:9.0f} {p50:9.0f} {p99:9.0f}")
        print(f"  questions answered during the second run: {asked} (A and AAAA of {NAMES} names)")
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
