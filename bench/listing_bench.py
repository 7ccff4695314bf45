#!/usr/bin/env python3
"""Decisions while the console lists a large policy, on loopback only:

  python3 bench/listing_bench.py [BINARY]      (default build/release/quaylock)

The service holds 1,000 rules of 100 entries each (labels stored, so no
lookups) and runs on one core. One keep-alive connection sends frps's
/handler call after call, first alone, then while another client fetches
GET /api/list (unpaged, as the console page does) in a loop, without and
with gzip. Prints /handler requests/s, p50 and p99, and the listings served.
Targets: under listing at least half the idle rate, p99 within 20x idle.
Then how long the listings take: the first after a change (the listing is
built), the next (kept), a searched page, a rule's entries; and how long a
change (an /api/ip/add and /api/ip/remove pair, each a save) takes alone and
while the listing loops.
"""
import json
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SECONDS = float(os.environ.get("BENCH_LISTING_SECONDS", "5"))
SERVER_CPU = os.environ.get("BENCH_SERVER_CPU", "1")
CLIENT_CPU = int(os.environ.get("BENCH_CLIENT_CPU", "0"))
LIST_CPU = int(os.environ.get("BENCH_LIST_CPU", "2"))

NUC = (b'{"version":"0.1.0","op":"NewUserConn","content":{"user":{"user":"","metas":null,'
       b'"run_id":"r"},"proxy_name":"proxy-0500","proxy_type":"tcp",'
       b'"remote_addr":"10.2.0.7:1"}}')
HANDLER = (b"POST /handler?op=NewUserConn&version=0.1.0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           b"Content-Type: application/json\r\nContent-Length: " + str(len(NUC)).encode() +
           b"\r\n\r\n" + NUC)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_policy(data):
    rules = {}
    for r in range(1000):
        ips = [{"ip": f"10.{r // 250}.{r % 250}.{i}", "addedAt": "2026-01-01T00:00:00Z",
                "location": "Town, Region, Country"} for i in range(100)]
        rules[f"proxy-{r:04d}"] = {"ips": ips, "ipWhitelist": True, "token": f"{r:048x}"}
    with open(os.path.join(data, "proxy_ip_whitelist.json"), "w") as f:
        json.dump({"proxies": rules}, f)


class Reader:
    """Reads HTTP/1.1 replies framed by Content-Length off one socket."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def reply(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        parts, have = [rest], len(rest)
        while have < length:
            chunk = self.sock.recv(1 << 22)
            if not chunk:
                raise ConnectionError("closed")
            parts.append(chunk)
            have += len(chunk)
        body = b"".join(parts)
        self.buf = body[length:]
        return head, body[:length]


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def pin(cpu):
    try:
        os.sched_setaffinity(0, {cpu})
    except OSError:  # a machine without that core
        pass


def handler_run(port, seconds):
    pin(CLIENT_CPU)
    s = connect(port)
    r = Reader(s)
    lat = []
    end = time.perf_counter() + seconds
    while True:
        t = time.perf_counter()
        if t >= end:
            break
        s.sendall(HANDLER)
        head, body = r.reply()
        lat.append(time.perf_counter() - t)
        if b'"reject":false' not in body:
            raise RuntimeError("handler refused: " + body.decode())
    s.close()
    lat.sort()
    pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1e6
    return len(lat) / seconds, pick(0.50), pick(0.99)


def list_loop(port, gzip, stop, count):
    pin(LIST_CPU)
    s = connect(port)
    r = Reader(s)
    req = b"GET /api/list HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if gzip:
        req += b"Accept-Encoding: gzip, deflate, br\r\n"
    req += b"\r\n"
    n = 0
    while not stop.is_set():
        s.sendall(req)
        head, body = r.reply()
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(head.decode())
        n += 1
    count.value = n


def measure(port, gzip=None):
    if gzip is None:
        return handler_run(port, SECONDS) + (0,)
    stop = multiprocessing.Event()
    count = multiprocessing.Value("i", 0)
    loop = multiprocessing.Process(target=list_loop, args=(port, gzip, stop, count))
    loop.start()
    time.sleep(0.5)  # the loop under way, its first listing built
    out = handler_run(port, SECONDS)
    stop.set()
    loop.join()
    return out + (count.value / (SECONDS + 0.5),)


def timed(port, method, path, body=None, headers=()):
    """Seconds for one request on a new connection; None unless answered 200."""
    s = connect(port)
    r = Reader(s)
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n".encode()
    for h in headers:
        head += h.encode() + b"\r\n"
    if body is not None:
        head += b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + \
            b"\r\n"
    t = time.perf_counter()
    s.sendall(head + b"\r\n" + (body or b""))
    status, _ = r.reply()
    took = time.perf_counter() - t
    s.close()
    return took if status.startswith(b"HTTP/1.1 200") else None


def change(port, n):
    body = f'{{"name":"proxy-0001","ip":"192.0.2.{n % 250}"}}'.encode()
    return timed(port, "POST", "/api/ip/add", body) + timed(port, "POST", "/api/ip/remove", body)


def changes_while_listing(port, rounds):
    stop = multiprocessing.Event()
    count = multiprocessing.Value("i", 0)
    loop = multiprocessing.Process(target=list_loop, args=(port, False, stop, count))
    loop.start()
    time.sleep(0.5)
    took = sorted(change(port, n) for n in range(rounds))
    stop.set()
    loop.join()
    return took[len(took) // 2]


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/quaylock"
    tmp = tempfile.mkdtemp(prefix="quaylock-listing-")
    proc = None
    try:
        data = os.path.join(tmp, "data")
        os.makedirs(data)
        write_policy(data)
        port = free_port()
        env = dict(os.environ, PORT=str(port), DATA_DIR=data, GEO_DISABLE="1")
        log = open(os.path.join(tmp, "log"), "w")
        proc = subprocess.Popen(["taskset", "-c", SERVER_CPU, binary], env=env,
                                stdout=log, stderr=log)
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)
        idle = measure(port)
        print(f"{'/handler, one keep-alive connection':44} {'req/s':>8} {'p50 us':>8} "
              f"{'p99 us':>8} {'lists/s':>8}")
        rows = [("idle", idle), ("while /api/list loops", measure(port, False)),
                ("while /api/list loops (gzip)", measure(port, True))]
        for name, (rps, p50, p99, lists) in rows:
            print(f"  {name:42} {rps:8.0f} {p50:8.0f} {p99:8.0f} {lists:8.1f}")
        for name, (rps, _, p99, _) in rows[1:]:
            print(f"  {name}: {rps / idle[0]:.2f}x the idle rate (target >= 0.5), "
                  f"p99 {p99 / idle[2]:.1f}x idle (target <= 20)")
        gz = ("Accept-Encoding: gzip",)
        ms = lambda t: f"{t * 1e3:8.1f} ms" if t is not None else "       -"
        change(port, 0)
        print("Console reads at 100,000 entries (one request each):")
        print(f"  {'/api/list, first after a change (gzip)':50}{ms(timed(port, 'GET', '/api/list', None, gz))}")
        print(f"  {'/api/list, the next (gzip)':50}{ms(timed(port, 'GET', '/api/list', None, gz))}")
        print(f"  {'/api/list?q=10.2.0.7 (a searched page)':50}"
              f"{ms(timed(port, 'GET', '/api/list?q=10.2.0.7', None, gz))}")
        print(f"  {'/api/rule/entries?name=proxy-0500':50}"
              f"{ms(timed(port, 'GET', '/api/rule/entries?name=proxy-0500', None, gz))}")
        idle_change = sorted(change(port, n) for n in range(10))[5]
        print(f"  {'/api/ip/add + /api/ip/remove, median, alone':50}{ms(idle_change)}")
        print(f"  {'... while /api/list loops':50}{ms(changes_while_listing(port, 10))}")
        with open(f"/proc/{proc.pid}/status") as f:
            hwm = [line.split()[1] for line in f if line.startswith("VmHWM:")][0]
        print(f"  peak RSS: {hwm} kB")
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
