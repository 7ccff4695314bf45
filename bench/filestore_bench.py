#!/usr/bin/env python3
"""The file store at 100,000 entries (1,000 rules of 100 labelled entries,
and a rule "web" taking self-service adds), loopback only, bounded:

  python3 bench/filestore_bench.py [BINARY]     (default build/release/quaylock)

1. One change at a time through the console API (an address added, then
   removed): the median time of a change, each a write of the whole file.
2. 200 self-service adds sent at once, one connection each: the time until
   the last is answered (target: within 2 s), each answered only once the
   write that holds it is durable.
3. RSS after start, and after 200 more changes one after another (target:
   within 1.5x of the RSS after start).
"""
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "w" * 48
ADDED = "2027-01-03T09:38:55Z"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def policy():
    rules = {}
    for r in range(1000):
        rules["rule-%04d" % r] = {
            "ipWhitelist": True,
            "ips": [{"ip": "10.%d.%d.%d" % (r >> 8, r & 255, i), "addedAt": ADDED,
                     "location": "Frankfurt am Main, Germany"} for i in range(100)]}
    rules["web"] = {"ipWhitelist": True, "token": TOKEN, "selfServiceMax": 1000, "ips": []}
    return {"proxies": rules}


def post(port, path, body, conn=None):
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", path, body=json.dumps(body),
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        return r.status, json.loads(r.read() or b"{}")
    finally:
        if own:
            conn.close()


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/quaylock")
    tmp = tempfile.mkdtemp(prefix="quaylock-filestore-")
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    with open(os.path.join(data, "proxy_ip_whitelist.json"), "w") as f:
        json.dump(policy(), f)
    port = free_port()
    env = dict(os.environ, PORT=str(port), DATA_DIR=data, GEO_DISABLE="1", AUDIT_LOG="-")
    log = open(os.path.join(tmp, "log"), "w")
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=log)
    try:
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        start_rss = rss_mib(proc.pid)

        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        times = []
        for i in range(20):
            path = "/api/ip/add" if i % 2 == 0 else "/api/ip/remove"
            began = time.perf_counter()
            status, reply = post(port, path, {"name": "rule-0000", "ip": "192.0.2.1"}, conn)
            times.append(time.perf_counter() - began)
            assert status == 200 and reply.get("ok"), reply
        print("  a change at 100,000 entries: median %.1f ms over %d" %
              (statistics.median(times) * 1000, len(times)))

        replies = []
        barrier = threading.Barrier(200)

        def add(i):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            c.connect()
            barrier.wait()
            replies.append(post(port, "/api/public/whitelist",
                                {"token": TOKEN, "ip": "198.51.100.%d" % (i + 1)}, c))
            c.close()

        threads = [threading.Thread(target=add, args=(i,)) for i in range(200)]
        for t in threads:
            t.start()
        began = time.perf_counter()
        for t in threads:
            t.join(120)
        took = time.perf_counter() - began
        good = sum(1 for s, r in replies if s == 200 and r.get("ok"))
        print("  200 concurrent self-service adds: %d answered ok in %.2f s (target: within 2 s)"
              % (good, took))

        for i in range(200):
            path = "/api/ip/add" if i % 2 == 0 else "/api/ip/remove"
            post(port, path, {"name": "rule-%04d" % (i % 1000), "ip": "192.0.2.2"}, conn)
        after_rss = rss_mib(proc.pid)
        print("  RSS: %.0f MiB after start, %.0f MiB after 200 more changes: %.2fx "
              "(target: within 1.5x)" % (start_rss, after_rss, after_rss / start_rss))
        conn.close()
    finally:
        proc.terminate()
        proc.wait(30)
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
