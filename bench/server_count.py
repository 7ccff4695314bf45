#!/usr/bin/env python3
"""User-space instructions per request of the whole server process, counted
by callgrind: repeatable on a busy machine, unlike timings.

Runs quaylock and nginx (a fixed reply, one process) under callgrind, sends
300 warm-up requests, dumps, sends exactly N requests, dumps again, and
divides the second dump by N. Both paths, one keep-alive connection or one
connection per request. Kernel work (the system calls themselves) is not
counted. Everything listens on loopback only.

usage: server_count.py QUAYLOCK_BINARY [N]
"""
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

WARMUP = 300
HANDLER_BODY = (b'{"version":"0.1.0","op":"NewUserConn","content":{"user":{"user":"","metas":null,'
                b'"run_id":"6fd3c2a4e1b0a9f8"},"proxy_name":"web","proxy_type":"tcp",'
                b'"remote_addr":"203.0.113.20:51234"}}')


def request(path, close):
    connection = b"Connection: close\r\n" if close else b""
    if path == "handler":
        return (b"POST /handler?op=NewUserConn&version=0.1.0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"User-Agent: Go-http-client/1.1\r\nContent-Type: application/json\r\n" + connection +
                b"Content-Length: " + str(len(HANDLER_BODY)).encode() + b"\r\n\r\n" + HANDLER_BODY)
    return (b"GET /api/auth/check?proxy=web HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"X-Real-IP: 203.0.113.20\r\nX-Forwarded-For: 203.0.113.20\r\n" + connection + b"\r\n")


def read_reply(sock, buf):
    """Reads one reply (Content-Length framed); returns the bytes after it."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before a reply")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed inside a reply")
        rest += chunk
    if status != 200:
        raise RuntimeError(f"status {status}")
    return rest[length:]


def send(port, path, close, n):
    data = request(path, close)
    if close:
        for _ in range(n):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(data)
                read_reply(s, b"")
                while s.recv(65536):  # the server closes
                    pass
        return
    with socket.create_connection(("127.0.0.1", port)) as s:
        buf = b""
        for _ in range(n):
            s.sendall(data)
            buf = read_reply(s, buf)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc):
    for _ in range(1200):
        if proc.poll() is not None:
            raise RuntimeError("server exited during start-up")
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


def dump_total(pid, out_prefix, index):
    subprocess.run(["callgrind_control", "-d", str(pid)], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    for _ in range(200):
        files = sorted(glob.glob(f"{out_prefix}.{pid}.{index}*"))
        if files:
            break
        time.sleep(0.05)
    total = 0
    for f in files:  # one per thread with --separate-threads; here one
        with open(f) as fh:
            for line in fh:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total = max(total, int(line.split()[1]))
    return total


def count(cmd, port, env, tmp, name, n, cases):
    prefix = os.path.join(tmp, f"cg-{name}")
    taskset = ["taskset", "-c", "1"] if shutil.which("taskset") else []
    proc = subprocess.Popen(
        taskset + ["valgrind", "--tool=callgrind", f"--callgrind-out-file={prefix}.%p", "--dump-instr=no",
         "--collect-jumps=no"] + cmd,
        env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, f"{name}.log"), "w"))
    try:
        wait_port(port, proc)
        results = {}
        dump = 0
        for path, close in cases:
            send(port, path, close, WARMUP)
            dump += 1
            dump_total(proc.pid, prefix, dump)
            send(port, path, close, n)
            dump += 1
            results[(path, close)] = dump_total(proc.pid, prefix, dump) / n
        return results
    finally:
        proc.terminate()
        proc.wait()


def main():
    binary = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    tmp = tempfile.mkdtemp(prefix="quaylock-count.")
    try:
        data = os.path.join(tmp, "data")
        os.makedirs(data)
        ips = [f"198.51.100.{i}" for i in range(1, 20)] + ["203.0.113.20"]
        with open(os.path.join(data, "proxy_ip_whitelist.json"), "w") as f:
            json.dump({"proxies": {"web": {"ips": [{"ip": ip, "addedAt": "2026-01-01T00:00:00Z"} for ip in ips],
                                           "ipWhitelist": True, "caddyAuth": True}}}, f)
        with open(os.path.join(data, "ip_whitelist_settings.json"), "w") as f:
            json.dump({"strictUnlisted": False, "trustedProxies": [{"ip": "127.0.0.1"}]}, f)

        cases = [(p, c) for c in (False, True) for p in ("handler", "auth")]
        port = free_port()
        env = dict(os.environ, PORT=str(port), DATA_DIR=data, GEO_DISABLE="1")
        ql = count([binary], port, env, tmp, "quaylock", n, cases)

        ngx_port = free_port()
        ngx = os.path.join(tmp, "nginx")
        os.makedirs(os.path.join(ngx, "logs"))
        with open(os.path.join(ngx, "nginx.conf"), "w") as f:
            f.write(f"""daemon off;
master_process off;
worker_processes 1;
pid {ngx}/nginx.pid;
error_log {ngx}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {ngx}/body;
  proxy_temp_path {ngx}/proxy;
  fastcgi_temp_path {ngx}/fastcgi;
  uwsgi_temp_path {ngx}/uwsgi;
  scgi_temp_path {ngx}/scgi;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{ngx_port};
    location / {{ return 200 '{{"reject":false,"unchange":true}}\\n'; }}
  }}
}}
""")
        nx = count(["nginx", "-p", ngx, "-c", os.path.join(ngx, "nginx.conf")], ngx_port,
                   dict(os.environ), tmp, "nginx", n, cases)

        print(f"Whole-server user-space instructions per request (callgrind, {n} requests after "
              f"{WARMUP} warm-up; kernel work not counted):")
        print(f"  {'path':<28} {'mode':<11} {'quaylock':>10} {'nginx':>10} {'ratio':>7}")
        for path, close in cases:
            label = "POST /handler NewUserConn" if path == "handler" else "GET /api/auth/check"
            q, x = ql[(path, close)], nx[(path, close)]
            print(f"  {label:<28} {'close' if close else 'keep-alive':<11} {q:>10,.0f} {x:>10,.0f} {q / x:>6.2f}x")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
