#!/usr/bin/env python3
"""Geolocation benchmark: what lookups cost the service, and how it holds up
while the geolocation service hangs. Everything runs on loopback.

1. CPU per lookup on a new connection: a TLS fake that closes every
   connection after one reply, the system CA bundle plus the fake's CA as the
   trusted store; sequential forward-auth checks of distinct addresses; the
   service's CPU time (from /proc) divided by the lookups.
2. Waiting checks: a fake that accepts TCP and never answers; N concurrent
   checks of distinct addresses; meanwhile a check that needs no lookup every
   20 ms. Prints the service's peak thread count and peak RSS, the time until
   the last waiting check is answered, and p99 of the no-lookup checks.

Usage: geo_bench.py BINARY [--waiting N]
"""
import argparse
import asyncio
import json
import os
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

SYSTEM_CA = "/etc/ssl/certs/ca-certificates.crt"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_pki(d):
    p = lambda n: os.path.join(d, n)
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    q = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"),
                    "-days", "2", "-subj", "/CN=bench CA", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"], **q)
    subprocess.run(["openssl", "req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"),
                    "-subj", "/CN=localhost"], **q)
    subprocess.run(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"),
                    "-CAkey", p("ca.key"), "-CAcreateserial", "-out", p("server.pem"), "-days",
                    "2", "-extfile", p("server.ext")], **q)
    with open(p("bundle.pem"), "w") as out:
        if os.path.exists(SYSTEM_CA):
            out.write(open(SYSTEM_CA).read())
        out.write(open(p("ca.pem")).read())
    return p


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_field(pid, name):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(name + ":"):
            return int(line.split()[1])
    return 0


class Service:
    def __init__(self, binary, env, policy, settings):
        self.tmp = tempfile.mkdtemp(prefix="quaylock-geobench-")
        json.dump(policy, open(os.path.join(self.tmp, "proxy_ip_whitelist.json"), "w"))
        json.dump(settings, open(os.path.join(self.tmp, "ip_whitelist_settings.json"), "w"))
        self.port = free_port()
        full = dict(os.environ, PORT=str(self.port), DATA_DIR=self.tmp)
        full.pop("SSL_CERT_DIR", None)
        full.update(env)
        self.proc = subprocess.Popen([binary], env=full, stderr=subprocess.DEVNULL)
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.025)
        raise RuntimeError("service did not start")

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()  # this very process, by its pid
            self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


async def check(port, ip, proxy, timeout=60):
    """One forward-auth check on a new connection; gives (status, seconds)."""
    start = time.monotonic()

    async def exchange():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            writer.write((f"GET /api/auth/check?proxy={proxy}&format=json HTTP/1.1\r\n"
                          f"Host: x\r\nX-Real-IP: {ip}\r\nConnection: close\r\n\r\n").encode())
            await writer.drain()
            line = await reader.readline()
            await reader.read()
            return int(line.split()[1])
        finally:
            writer.close()

    status = await asyncio.wait_for(exchange(), timeout)
    return status, time.monotonic() - start


POLICY = {"proxies": {
    "geo": {"caddyAuth": True, "geoRestrict": True, "allowedCountries": ["DE"]},
    "plain": {"caddyAuth": True, "ips": ["203.0.113.7"], "ipWhitelist": True}}}
SETTINGS = {"strictUnlisted": False, "trustedProxies": ["127.0.0.1"]}


async def new_connection_cost(binary, p, lookups):
    body = json.dumps({"country_code": "DE", "country_name": "Germany", "region": "B",
                       "city": "Berlin"}).encode()

    async def serve(reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Connection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            await writer.drain()
        except Exception:
            pass
        finally:
            writer.close()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(p("server.pem"), p("server.key"))
    server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=ctx)
    port = server.sockets[0].getsockname()[1]
    svc = Service(binary, {"GEO_API_URL": f"https://127.0.0.1:{port}",
                           "SSL_CERT_FILE": p("bundle.pem")}, POLICY, SETTINGS)
    try:
        # One lookup first: start-up work is not what is measured.
        await check(svc.port, "198.51.99.1", "geo")
        before = cpu_seconds(svc.proc.pid)
        for i in range(lookups):
            status, _ = await check(svc.port, f"198.51.{100 + i // 250}.{i % 250 + 1}", "geo")
            assert status == 200, status
        used = cpu_seconds(svc.proc.pid) - before
    finally:
        svc.close()
        server.close()
    return used / lookups * 1000


async def waiting_checks(binary, n, limit):
    held = []

    async def silent(reader, writer):
        held.append(writer)  # accepted, never answered

    server = await asyncio.start_server(silent, "127.0.0.1", 0, backlog=4096)
    port = server.sockets[0].getsockname()[1]
    svc = Service(binary, {"GEO_API_URL": f"https://127.0.0.1:{port}"}, POLICY, SETTINGS)
    peak = {"threads": 0, "rss": 0}
    stop = asyncio.Event()

    async def sample():
        while not stop.is_set():
            try:
                peak["threads"] = max(peak["threads"], status_field(svc.proc.pid, "Threads"))
                peak["rss"] = max(peak["rss"], status_field(svc.proc.pid, "VmHWM"))
            except OSError:
                pass
            await asyncio.sleep(0.05)

    quick = []

    async def probe():
        while not stop.is_set():
            try:
                status, took = await check(svc.port, "203.0.113.7", "plain", timeout=limit)
                quick.append(took if status == 200 else float("inf"))
            except Exception:
                quick.append(float("inf"))
            await asyncio.sleep(0.02)

    # Connections first, then every request at once: the burst is then as
    # tight as the machine allows, and the clock starts with it.
    async def connect(i):
        try:
            return await asyncio.wait_for(asyncio.open_connection("127.0.0.1", svc.port), limit)
        except Exception:
            return None

    conns = await asyncio.gather(*(connect(i) for i in range(n)))
    sampler = asyncio.create_task(sample())
    prober = asyncio.create_task(probe())
    start = time.monotonic()
    last = [0.0]
    answered = [0]

    async def one(i):
        if conns[i] is None:
            return
        reader, writer = conns[i]
        try:
            writer.write((f"GET /api/auth/check?proxy=geo&format=json HTTP/1.1\r\nHost: x\r\n"
                          f"X-Real-IP: 198.18.{i // 250}.{i % 250 + 1}\r\n"
                          f"Connection: close\r\n\r\n").encode())
            line = await asyncio.wait_for(reader.readline(), limit)
            if int(line.split()[1]) == 403 and b"geo check failed" in await reader.read():
                answered[0] += 1
                last[0] = time.monotonic() - start
        except Exception:
            pass
        finally:
            writer.close()

    await asyncio.gather(*(one(i) for i in range(n)))
    stop.set()
    await asyncio.gather(sampler, prober)
    svc.close()
    server.close()
    for w in held:
        w.close()
    quick.sort()
    p99 = quick[min(len(quick) - 1, int(len(quick) * 0.99))] if quick else float("inf")
    return answered[0], last[0], peak, p99 * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--waiting", type=int, default=5000)
    parser.add_argument("--lookups", type=int, default=200)
    parser.add_argument("--limit", type=float, default=40, help="seconds a check may wait")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    cpus = len(os.sched_getaffinity(0))
    tmp = tempfile.mkdtemp(prefix="quaylock-geobench-pki-")
    try:
        p = make_pki(tmp)
        ms = asyncio.run(new_connection_cost(args.binary, p, args.lookups))
        print(f"geo: CPU per lookup on a new connection (system CA bundle + fake CA): "
              f"{ms:.2f} ms  (target <= 3 ms)")
        answered, last, peak, p99 = asyncio.run(waiting_checks(args.binary, args.waiting,
                                                               args.limit))
        print(f"geo: {args.waiting} checks waiting on a hanging service: "
              f"{answered} answered \"geo check failed\" within {args.limit:.0f} s")
        print(f"geo:   threads peak {peak['threads']}  (target <= {2 * cpus + 8})")
        print(f"geo:   peak RSS {peak['rss'] / 1024:.1f} MiB  (target <= 96 MiB)")
        print(f"geo:   last answered after {last:.1f} s  (target <= 12 s)")
        print(f"geo:   no-lookup checks meanwhile: p99 {p99:.1f} ms  (target <= 50 ms)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
