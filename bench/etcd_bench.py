#!/usr/bin/env python3
"""The etcd store's benchmark: a three-member etcd cluster on loopback
(tests/e2e/etcd_cluster.py) and instances of the binary given its members.

1. Propagation A -> B: a change through A's console API (an address added
   to a rule, then removed again, in turn), timed from A's answer until B's
   /handler decides by it (B asked in a loop on one keep-alive connection);
   p50 and p99 over the changes (target: p99 under 1 s, p50 well under
   100 ms).
2. Change throughput through one instance: clients each changing a rule of
   their own through one instance's console API, changes per second, with
   the etcd store and with the file store.
3. The hot paths with the etcd store against the file store, same rules:
   wrk against /handler and /api/auth/check (the wrk scripts of run.sh),
   interleaved rounds, the server's CPU time per request (target: the etcd
   store's at most 1.02 times the file store's: decisions never touch etcd);
   and, repeatable on a busy machine, the whole server's user-space
   instructions per request counted by callgrind (bench/server_count.py).

4. A change to a small rule of a large policy: 1,000 rules holding 100,000
   entries in all, one of them of 10 entries; an address added to it and
   removed again in turn through one instance's console API: the bytes
   etcd's members received from clients per change (its
   etcd_network_client_grpc_received_bytes_total, summed over the members)
   and the median time of a change. etcd's --max-request-bytes is raised
   to 64 MiB here so that a store writing the whole policy can hold it.

Usage: etcd_bench.py BINARY DATA_DIR WRK_SCRIPT_DIR [--changes N] [--large-only]
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from etcd_cluster import EtcdCluster, installed  # noqa: E402
import server_count  # noqa: E402

SERVER_CPU = os.environ.get("BENCH_SERVER_CPU", "1")
CLIENT_CPU = os.environ.get("BENCH_CLIENT_CPU", "0")
DURATION = os.environ.get("BENCH_DURATION", "8")
CONNS = os.environ.get("BENCH_CONNECTIONS", "32")


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Service:
    def __init__(self, binary, data_dir, env, pin=True):
        self.port = free_port()
        self.tmp = tempfile.mkdtemp(prefix="quaylock-etcd-bench-")
        self.log = open(os.path.join(self.tmp, "stderr.log"), "w")
        full = {**os.environ, "PORT": str(self.port), "DATA_DIR": data_dir, "GEO_DISABLE": "1",
                **env}
        args = ["taskset", "-c", SERVER_CPU, binary] if pin else [binary]
        self.proc = subprocess.Popen(args, env=full, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.time() + 30
        while True:
            try:
                http.client.HTTPConnection("127.0.0.1", self.port, timeout=1).connect()
                break
            except OSError:
                if self.proc.poll() is not None or time.time() > deadline:
                    raise RuntimeError("quaylock did not start: " + open(self.log.name).read())
                time.sleep(0.05)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def post(conn, path, body):
    conn.request("POST", path, body=json.dumps(body),
                 headers={"Content-Type": "application/json", "Host": "127.0.0.1"})
    r = conn.getresponse()
    data = r.read()
    assert r.status == 200, (r.status, data)
    return json.loads(data)


def allowed(conn, proxy, ip):
    reply = post(conn, "/handler?op=NewUserConn&version=0.1.0",
                 {"content": {"proxy_name": proxy, "remote_addr": ip + ":1000"}})
    return not reply["reject"]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def propagation(a, b, changes):
    ca = http.client.HTTPConnection("127.0.0.1", a.port, timeout=30)
    cb = http.client.HTTPConnection("127.0.0.1", b.port, timeout=30)
    post(ca, "/api/rule/add", {"name": "prop", "ips": ["198.51.100.1"], "ipWhitelist": True})
    while not allowed(cb, "prop", "198.51.100.1"):
        pass
    ip = "198.51.100.77"
    took = []
    for i in range(changes):
        add = i % 2 == 0
        reply = post(ca, "/api/ip/add" if add else "/api/ip/remove", {"name": "prop", "ip": ip})
        assert reply.get("ok"), reply
        acknowledged = time.perf_counter()
        while allowed(cb, "prop", ip) != add:
            pass
        took.append(time.perf_counter() - acknowledged)
    ms = [t * 1000 for t in took]
    print(f"  propagation A->B over {changes} changes: p50 {percentile(ms, 50):.1f} ms, "
          f"p99 {percentile(ms, 99):.1f} ms, max {max(ms):.1f} ms "
          f"(targets: p99 < 1000 ms, typically < 100 ms)")


def throughput(service, clients=4, seconds=5.0):
    counts = [0] * clients
    stop = time.monotonic() + seconds

    def client(n):
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
        name = f"load-{n}"
        post(conn, "/api/rule/add", {"name": name, "ips": [], "ipWhitelist": True})
        i = 0
        while time.monotonic() < stop:
            ip = f"10.{n}.{i // 250 % 250}.{i % 250}"
            reply = post(conn, "/api/ip/add", {"name": name, "ip": ip})
            assert reply.get("ok"), reply
            post(conn, "/api/ip/remove", {"name": name, "ip": ip})
            counts[n] += 2
            i += 1

    begin = time.monotonic()
    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / (time.monotonic() - begin)


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wrk(service, script):
    before = cpu_ticks(service.proc.pid)
    out = subprocess.run(["taskset", "-c", CLIENT_CPU, "wrk", "-t1", f"-c{CONNS}", f"-d{DURATION}s",
                          "-s", script, f"http://127.0.0.1:{service.port}"],
                         capture_output=True, text=True, check=True).stdout
    after = cpu_ticks(service.proc.pid)
    line = next(l for l in out.splitlines() if l.startswith("RESULT"))
    _, requests, duration_us, p50, p99, errors = line.split()
    hz = os.sysconf("SC_CLK_TCK")
    return {"rps": int(requests) / (int(duration_us) / 1e6),
            "cpu_us": (after - before) / hz * 1e6 / max(1, int(requests)), "errors": int(errors)}


def received_bytes(cluster):
    total = 0.0
    for url in cluster.urls():
        with urllib.request.urlopen(url + "/metrics", timeout=10) as r:
            for line in r.read().decode().splitlines():
                if line.startswith("etcd_network_client_grpc_received_bytes_total"):
                    total += float(line.split()[-1])
    return total


def large_policy(binary, changes=20, rules=1000, entries=100_000, small=10):
    """Measurement 4; answers (bytes per change, median ms)."""
    with EtcdCluster(members=3, args=["--max-request-bytes=67108864",
                                            "--quota-backend-bytes=8589934592"]) as cluster:
        data = tempfile.mkdtemp(prefix="quaylock-etcd-bench-large-")
        try:
            per_rule = (entries - small) // (rules - 1)
            proxies = {}
            for r in range(rules - 1):
                proxies[f"rule-{r:04d}"] = {
                    "ips": [{"ip": f"10.{r // 256}.{r % 256}.{k}",
                             "addedAt": "2026-12-01T10:00:00Z"} for k in range(per_rule)],
                    "token": f"{r:048x}", "ipWhitelist": True}
            proxies["small"] = {"ips": [{"ip": f"192.0.2.{k}", "addedAt": "2026-12-01T10:00:00Z"}
                                        for k in range(small)], "ipWhitelist": True}
            with open(os.path.join(data, "proxy_ip_whitelist.json"), "w") as f:
                json.dump({"proxies": proxies}, f, indent=2)
            service = Service(binary, data, {"ETCD_ENDPOINTS": cluster.endpoints()}, pin=False)
            try:
                conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
                ms = []
                before = received_bytes(cluster)
                for i in range(changes):
                    path = "/api/ip/add" if i % 2 == 0 else "/api/ip/remove"
                    t0 = time.perf_counter()
                    reply = post(conn, path, {"name": "small", "ip": "198.51.100.77"})
                    ms.append((time.perf_counter() - t0) * 1000)
                    assert reply.get("ok"), reply
                sent = (received_bytes(cluster) - before) / changes
            finally:
                service.close()
        finally:
            shutil.rmtree(data, ignore_errors=True)
    print(f"  a change to a {small}-entry rule of {entries:,} entries in {rules:,} rules: "
          f"{sent:,.0f} bytes to etcd per change, median {statistics.median(ms):.1f} ms "
          f"over {changes} changes")
    return sent, statistics.median(ms)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("data_dir", help="the rules and settings of the hot-path fixture")
    parser.add_argument("scripts", help="directory of run.sh's handler.lua and auth.lua")
    parser.add_argument("--changes", type=int, default=1000)
    parser.add_argument("--large-only", action="store_true", help="measurement 4 alone")
    args = parser.parse_args()
    if not installed():
        print("  etcd is not installed (Debian packages etcd-server, etcd-client): skipped")
        return
    if args.large_only:
        large_policy(args.binary)
        return
    with EtcdCluster(members=3) as cluster:
        etcd = {"ETCD_ENDPOINTS": cluster.endpoints()}
        services = []
        try:
            dirs = [tempfile.mkdtemp(prefix="quaylock-etcd-bench-data-") for _ in range(4)]
            for d in dirs:
                for name in ("proxy_ip_whitelist.json", "ip_whitelist_settings.json"):
                    shutil.copy(os.path.join(args.data_dir, name), d)
            # The files are imported by the first instance.
            a = Service(args.binary, dirs[0], etcd, pin=False)
            b = Service(args.binary, dirs[1], etcd, pin=False)
            services += [a, b]
            propagation(a, b, args.changes)
            b.close()
            services.remove(b)

            files = Service(args.binary, dirs[2], {}, pin=False)
            services.append(files)
            on_etcd = throughput(a)
            on_files = throughput(files)
            print(f"  change throughput through one instance (4 clients): etcd store "
                  f"{on_etcd:.0f} changes/s, file store {on_files:.0f} changes/s")
            a.close()
            files.close()
            services.clear()

            # Hot paths: same rules, one server at a time on the server core.
            hot_files = Service(args.binary, dirs[3], {})
            hot_etcd = Service(args.binary, dirs[3], {**etcd, "ETCD_PREFIX": "/hot/"})
            services += [hot_files, hot_etcd]
            print("  hot paths, etcd store against file store (keep-alive, CPU per request, "
                  "two interleaved rounds; target <= 1.02x):")
            for path in ("handler", "auth"):
                script = os.path.join(args.scripts, path + ".lua")
                got = {"files": [], "etcd": []}
                for _ in range(2):
                    got["files"].append(wrk(hot_files, script))
                    got["etcd"].append(wrk(hot_etcd, script))
                cpu = {k: statistics.mean(r["cpu_us"] for r in v) for k, v in got.items()}
                rps = {k: statistics.mean(r["rps"] for r in v) for k, v in got.items()}
                errors = sum(r["errors"] for v in got.values() for r in v)
                print(f"    {path:8} files {cpu['files']:6.2f} us/req {rps['files']:8.0f} req/s | "
                      f"etcd {cpu['etcd']:6.2f} us/req {rps['etcd']:8.0f} req/s | "
                      f"{errors} errors | {cpu['etcd'] / cpu['files']:.3f}x")
            for s in services:
                s.close()
            services.clear()
            if shutil.which("valgrind"):
                instructions(args.binary, dirs[3], etcd)
        finally:
            for s in services:
                s.close()
            for d in dirs:
                shutil.rmtree(d, ignore_errors=True)
    large_policy(args.binary)


def instructions(binary, data_dir, etcd, n=2000):
    cases = [(p, False) for p in ("handler", "auth")]
    tmp = tempfile.mkdtemp(prefix="quaylock-etcd-count-")
    try:
        counted = {}
        for name, extra in (("files", {}), ("etcd", {**etcd, "ETCD_PREFIX": "/count/"})):
            port = server_count.free_port()
            env = dict(os.environ, PORT=str(port), DATA_DIR=data_dir, GEO_DISABLE="1", **extra)
            counted[name] = server_count.count([os.path.abspath(binary)], port, env, tmp, name, n,
                                               cases)
        print(f"  whole-server instructions per request (callgrind, {n} keep-alive requests):")
        for case in cases:
            files, on_etcd = counted["files"][case], counted["etcd"][case]
            print(f"    {case[0]:8} files {files:8,.0f} | etcd {on_etcd:8,.0f} | "
                  f"{on_etcd / files:.3f}x")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
