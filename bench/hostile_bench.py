#!/usr/bin/env python3
"""Hostile load against a quaylock binary, on loopback only, bounded (some
1 GB sent in all, under a minute):

  python3 bench/hostile_bench.py [BINARY]      (default build/release/quaylock)

1. Slow bodies: 1,000 connections from 127.0.0.2-5 (250 each) each announce
   a 1 MiB body to POST /api/public/whitelist (then to /handler, which takes
   1 MiB) and send it slowly, 32 KiB at a time round the connections, never
   finishing it. Prints the service's peak RSS while they send and its RSS
   once they have gone, and whether frps's /handler (from 127.0.0.1, in
   PLUGIN_PEERS) is answered meanwhile.
2. Idle flood: with the service's open-file limit at 1024, 1,100 idle
   connections from 127.0.0.6; prints whether frps's /handler is answered
   then and how many "Accept error" lines the log gained.
"""
import os
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024
NUC = b'{"version":"0.1.0","op":"NewUserConn","content":{"user":{"user":"","metas":null,' \
      b'"run_id":"r"},"proxy_name":"web","proxy_type":"tcp","remote_addr":"203.0.113.9:1"}}'
POLICY = '{"proxies":{"web":{"ips":["203.0.113.0/24"],"ipWhitelist":true,"token":"' + \
         "w" * 48 + '"}}}'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Service:
    def __init__(self, binary, nofile=None):
        self.tmp = tempfile.mkdtemp(prefix="quaylock-hostile-")
        os.makedirs(os.path.join(self.tmp, "data"))
        with open(os.path.join(self.tmp, "data", "proxy_ip_whitelist.json"), "w") as f:
            f.write(POLICY)

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.log = open(os.path.join(self.tmp, "log"), "w+")
        # A port picked free may be taken by the time the service binds it.
        for _ in range(5):
            self.port = free_port()
            env = dict(os.environ, PORT=str(self.port), DATA_DIR=os.path.join(self.tmp, "data"),
                       GEO_DISABLE="1", PLUGIN_PEERS="127.0.0.1", AUDIT_LOG="-")
            self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                                         stderr=self.log, preexec_fn=limit)
            for _ in range(200):
                if self.proc.poll() is not None:
                    break
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.05)
            self.stop()
        raise SystemExit("the service did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=20)

    def close(self):
        self.stop()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def accept_errors(self):
        self.log.flush()
        with open(self.log.name) as f:
            return sum("Accept error" in line for line in f)


def frps_answered(port, timeout=5):
    request = (b"POST /handler?op=NewUserConn&version=0.1.0 HTTP/1.1\r\nHost: q\r\n"
               b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(NUC)) + NUC
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=("127.0.0.1", 0)) as s:
            s.sendall(request)
            return s.recv(4096).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def connect(port, source):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def slow_bodies(binary, path):
    svc = Service(binary, nofile=4096)
    pid = svc.proc.pid
    start = kib(pid, "VmRSS")
    head = (b"POST %s HTTP/1.1\r\nHost: q\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % (path, MIB))
    sockets, sent = [], {}
    for i in range(1000):
        try:
            s = connect(svc.port, f"127.0.0.{2 + i % 4}")
            s.sendall(head)
            s.setblocking(False)
            sockets.append(s)
            sent[s] = 0
        except OSError:
            pass
    piece = b"x" * (32 * 1024)
    deadline = time.monotonic() + 8
    answered_during = None
    while sent and time.monotonic() < deadline:
        _, writable, _ = select.select([], list(sent), [], 0.2)
        for s in writable:
            try:
                n = s.send(piece[:MIB - 1 - sent[s]])
                sent[s] += n
                if sent[s] >= MIB - 1:
                    del sent[s]  # the last byte never comes
            except OSError:
                del sent[s]
        if answered_during is None and time.monotonic() > deadline - 5:
            answered_during = frps_answered(svc.port)
    peak = kib(pid, "VmHWM")
    if answered_during is None:
        answered_during = frps_answered(svc.port)
    for s in sockets:
        s.close()
    time.sleep(2)
    after = kib(pid, "VmRSS")
    svc.close()
    print(f"slow bodies at {path.decode()}: RSS at start {start // 1024} MiB, peak {peak // 1024} MiB, "
          f"after {after // 1024} MiB; frps answered meanwhile: {answered_during}")


def idle_flood(binary):
    svc = Service(binary, nofile=1024)
    before = svc.accept_errors()
    idle = []
    for _ in range(1100):
        try:
            idle.append(connect(svc.port, "127.0.0.6"))
        except OSError:
            break
    time.sleep(0.5)
    answered = frps_answered(svc.port)
    time.sleep(2)
    errors = svc.accept_errors() - before
    for s in idle:
        s.close()
    svc.close()
    print(f"idle flood: {len(idle)} idle connections; frps answered: {answered}; "
          f"accept error lines logged: {errors}")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/quaylock"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    slow_bodies(binary, b"/api/public/whitelist")
    # A route that takes 1 MiB: only the body memory cap holds them.
    slow_bodies(binary, b"/handler")
    idle_flood(binary)


if __name__ == "__main__":
    main()
