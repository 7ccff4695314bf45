#!/usr/bin/env python3
"""A DNS server for tests, on 127.0.0.1 (UDP and TCP on one port).

    python3 fake_dns.py ZONE.json [--port N] [--log FILE]

Prints the port as its first line on stdout once it answers (--port 0, the
default, lets the system choose). Answers from ZONE.json, read again whenever
the file changes (write it elsewhere and rename it over the old one, so that
a half-written file is never read; one that does not parse keeps the last):

    {"names": {
       "home.example.test": {"A": ["203.0.113.7"], "AAAA": ["2001:db8::7"], "ttl": 1},
       "gone.example.test": "nxdomain",
       "slow.example.test": "hang",        # never answers
       "bad.example.test": "servfail",
       "shut.example.test": "refused"}}

Names match in any case. A listed name without records of the asked type
answers with no records (NOERROR); any name not listed is NXDOMAIN. Every
question is appended to the log file (default ZONE.json + ".log") as one
line, "<name> <type>", before it is answered, so a test can await it.
Stop it by killing its process.
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading

try:
    import dnslib
except ImportError:  # a Python of its own beside Debian's python3-dnslib
    sys.path.append("/usr/lib/python3/dist-packages")
    import dnslib

RCODES = {"nxdomain": dnslib.RCODE.NXDOMAIN, "servfail": dnslib.RCODE.SERVFAIL,
          "refused": dnslib.RCODE.REFUSED}


class Zone:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.identity = None
        self.names = {}

    def lookup(self, name):
        with self.lock:
            try:
                st = os.stat(self.path)
                identity = (st.st_ino, st.st_mtime_ns, st.st_size)
            except OSError:
                identity = None
            if identity is not None and identity != self.identity:
                try:
                    with open(self.path, encoding="utf-8") as f:
                        names = json.load(f).get("names", {})
                    self.names = {k.lower().rstrip("."): v for k, v in names.items()}
                    self.identity = identity
                except (OSError, ValueError):
                    pass
            return self.names.get(name, "nxdomain")


def answer(zone, log, data):
    """The reply to one query message, or None for no reply."""
    try:
        request = dnslib.DNSRecord.parse(data)
    except Exception:  # not DNS: no reply
        return None
    reply = request.reply()
    if not request.questions:
        reply.header.rcode = dnslib.RCODE.FORMERR
        return reply.pack()
    q = request.q
    name = str(q.qname).lower().rstrip(".")
    qtype = dnslib.QTYPE.get(q.qtype)
    with log["lock"]:
        with open(log["path"], "a", encoding="utf-8") as f:
            f.write(f"{name} {qtype}\n")
    entry = zone.lookup(name)
    if entry == "hang":
        return None
    if isinstance(entry, str):
        reply.header.rcode = RCODES.get(entry, dnslib.RCODE.NXDOMAIN)
        return reply.pack()
    ttl = int(entry.get("ttl", 60))
    for address in entry.get(qtype, []) if qtype in ("A", "AAAA") else []:
        rdata = dnslib.A(address) if qtype == "A" else dnslib.AAAA(address)
        reply.add_answer(dnslib.RR(q.qname, q.qtype, rdata=rdata, ttl=ttl))
    return reply.pack()


def serve_udp(sock, zone, log):
    while True:
        data, peer = sock.recvfrom(65535)
        out = answer(zone, log, data)
        if out is not None:
            sock.sendto(out, peer)


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def serve_tcp_connection(conn, zone, log):
    with conn:
        while True:
            head = read_exact(conn, 2)
            if head is None:
                return
            data = read_exact(conn, struct.unpack("!H", head)[0])
            if data is None:
                return
            out = answer(zone, log, data)
            if out is None:
                continue  # "hang": the connection stays open, unanswered
            conn.sendall(struct.pack("!H", len(out)) + out)


def serve_tcp(sock, zone, log):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_connection, args=(conn, zone, log), daemon=True).start()


def bind_both(port):
    """A UDP and a TCP socket on the same loopback port."""
    for _ in range(50):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", port))
        chosen = udp.getsockname()[1]
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            tcp.bind(("127.0.0.1", chosen))
        except OSError:
            udp.close()
            tcp.close()
            if port != 0:
                raise
            continue
        tcp.listen(16)
        return udp, tcp
    raise OSError("no port free for both UDP and TCP")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("zone")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    args = parser.parse_args()
    zone = Zone(args.zone)
    log = {"path": args.log or args.zone + ".log", "lock": threading.Lock()}
    udp, tcp = bind_both(args.port)
    threading.Thread(target=serve_udp, args=(udp, zone, log), daemon=True).start()
    threading.Thread(target=serve_tcp, args=(tcp, zone, log), daemon=True).start()
    print(udp.getsockname()[1], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
