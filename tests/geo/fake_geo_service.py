#!/usr/bin/env python3
"""A stand-in for the geolocation service, for tests: HTTPS on 127.0.0.1.

Started with --cert and --key; prints "PORT <n>" once it listens. Then reads
one JSON command per line on stdin and answers one JSON line on stdout:

  {"op": "route", "path": p, "status": 200, "body": "...", "headers": {..},
   "mode": "normal" | "hang" | "gate"}     answer GETs of p like this (path "*":
                                           every path without a route of its own)
  {"op": "stats", "path": p}               {"count": n, "user_agent": ua}
                                           (path "*": all requests)
  {"op": "connections"}                    {"connections": n} accepted so far
  {"op": "release"}                        lets "gate" requests answer
  {"op": "reset"}                          forgets routes and counts, closes the gate

Unknown paths answer 404. "hang" never answers; "gate" answers once released.
"""

import argparse
import http.server
import json
import socket
import ssl
import sys
import threading

lock = threading.Lock()
routes = {}
counts = {}
agents = {}
total = [0]
connections = [0]
gate = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        with lock:
            connections[0] += 1
        # Headers and body go out in two writes; without this the second
        # waits for a delayed ACK.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().setup()

    def log_message(self, *args):
        pass

    def do_GET(self):
        with lock:
            counts[self.path] = counts.get(self.path, 0) + 1
            agents[self.path] = self.headers.get("User-Agent", "")
            total[0] += 1
            route = routes.get(self.path) or routes.get("*")
        if route is None:
            route = {"status": 404, "body": "not found"}
        mode = route.get("mode", "normal")
        if mode == "hang":
            threading.Event().wait(120)
            return
        if mode == "gate":
            gate.wait(120)
        body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def command(cmd):
    op = cmd.get("op")
    with lock:
        if op == "route":
            routes[cmd["path"]] = cmd
            return {}
        if op == "stats":
            if cmd["path"] == "*":
                return {"count": total[0], "user_agent": ""}
            return {"count": counts.get(cmd["path"], 0),
                    "user_agent": agents.get(cmd["path"], "")}
        if op == "connections":
            return {"connections": connections[0]}
        if op == "release":
            gate.set()
            return {}
        if op == "reset":
            routes.clear()
            counts.clear()
            agents.clear()
            total[0] = 0
            gate.clear()
            return {}
    return {"error": "unknown op"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    # Clients that refuse the certificate are part of the tests: stay quiet.
    server.handle_error = lambda request, client_address: None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        print(json.dumps(command(json.loads(line))), flush=True)


if __name__ == "__main__":
    main()
