"""A client that sends byte for byte what frps sends to "/handler", on one
kept-alive connection, applying frps's rules for reading the reply."""
import http.client
import json
import secrets
import threading
import unittest

from harness import Quaylock


def go_json(obj):
    # Compact, UTF-8, with <, >, & and U+2028/U+2029 escaped as frps's encoder does.
    s = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                 ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        s = s.replace(a, b)
    return s.encode()


class FrpsEmu:
    """One persistent HTTP/1.1 connection, like frps's plugin client."""

    def __init__(self, host, port, path="/handler"):
        # frps sets no time-out; the test puts a deadline on every call instead.
        self.conn = http.client.HTTPConnection(host, port, timeout=30)
        self.path = path
        self.replies = []

    def call(self, op, content):
        body = go_json({"version": "0.1.0", "op": op, "content": content})
        self.conn.putrequest("POST", f"{self.path}?op={op}&version=0.1.0",
                             skip_accept_encoding=True)
        for k, v in (("User-Agent", "Go-http-client/1.1"), ("Content-Length", str(len(body))),
                     ("Content-Type", "application/json"), ("X-Frp-Reqid", secrets.token_hex(8)),
                     ("Accept-Encoding", "gzip")):
            self.conn.putheader(k, v)
        self.conn.endheaders(body)
        r = self.conn.getresponse()
        data = r.read()
        self.replies.append((r.status, r.getheader("Content-Length"), data))
        if r.status != 200:
            return ("error", f"status {r.status}")
        try:
            reply = json.loads(data)
        except ValueError as e:
            return ("error", f"bad json: {e}")
        if not isinstance(reply, dict):
            return ("error", "reply is not an object")
        f = {k.lower(): v for k, v in reply.items()}
        for k, t in (("reject", bool), ("unchange", bool), ("reject_reason", str)):
            if f.get(k) is not None and not isinstance(f[k], t):
                return ("error", f"{k} has the wrong type")
        if f.get("reject") is True:
            return ("reject", f.get("reject_reason") or "")
        return ("allow", reply)

    def new_user_conn(self, proxy_name, remote_addr, user="", metas=None):
        return self.call("NewUserConn", {
            "user": {"user": user, "metas": metas, "run_id": "6fd3c2a4e1b0a9f8"},
            "proxy_name": proxy_name, "proxy_type": "tcp", "remote_addr": remote_addr})


POLICY = {"proxies": {
    "ssh": {"ips": ["203.0.113.0/24", "2001:db8::/64"], "ipWhitelist": True},
    "alice.web": {"ips": ["203.0.113.7"], "ipWhitelist": True},
    "ssh<&>": {"ips": ["198.51.100.1"], "ipWhitelist": True},
}}

OTHER_OPS = [
    ("Login", {"version": "0.70.1", "hostname": "", "os": "linux", "arch": "amd64", "user": "",
               "timestamp": 1, "privilege_key": "k", "run_id": "", "pool_count": 1,
               "metas": None, "client_address": "203.0.113.9:1"}),
    ("NewProxy", {"user": {"user": "", "metas": None, "run_id": "r"}, "proxy_name": "ssh",
                  "proxy_type": "tcp", "remote_port": 6000}),
    ("CloseProxy", {"user": {"user": "", "metas": None, "run_id": "r"}, "proxy_name": "ssh"}),
    ("Ping", {"user": {"user": "", "metas": None, "run_id": "r"}, "timestamp": 1,
              "privilege_key": "k"}),
    ("NewWorkConn", {"user": {"user": "", "metas": None, "run_id": "r"}, "run_id": "r",
                     "timestamp": 1, "privilege_key": "k"}),
]


class FrpsPeer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ql = Quaylock(policy=POLICY).start()

    @classmethod
    def tearDownClass(cls):
        cls.ql.__exit__(None, None, None)

    def test_every_call_on_one_connection(self):
        emu = FrpsEmu("127.0.0.1", self.ql.port)
        expected = [
            (lambda: emu.new_user_conn("ssh", "203.0.113.7:51234"), ("allow",)),
            (lambda: emu.new_user_conn("ssh", "[2001:db8::7]:443"), ("allow",)),
            (lambda: emu.new_user_conn("ssh", "198.51.100.9:1"),
             ("reject", "source IP not whitelisted")),
            (lambda: emu.new_user_conn("alice.web", "203.0.113.7:2", user="alice",
                                       metas={"token": "t1"}), ("allow",)),
            (lambda: emu.new_user_conn("ssh<&>", "198.51.100.1:3"), ("allow",)),
            (lambda: emu.new_user_conn("ssh<&>", "203.0.113.7:3"),
             ("reject", "source IP not whitelisted")),
        ]
        # Other operations, with bodies of their own, between the checks.
        for i, (call, want) in enumerate(expected):
            op, content = OTHER_OPS[i % len(OTHER_OPS)]
            self.assertEqual(emu.call(op, content)[0], "allow")
            got = call()
            self.assertEqual(got[0], want[0], got)
            if want[0] == "reject":
                self.assertEqual(got[1], want[1])
        for status, length, data in emu.replies:
            self.assertEqual(status, 200)
            self.assertEqual(int(length), len(data))
            self.assertTrue(data.endswith(b"}\n"))
        self.assertEqual(emu.replies[1][2], b'{"reject":false,"unchange":true}\n')
        emu.conn.close()

    def test_overlapping_calls(self):
        results = []
        lock = threading.Lock()

        def worker(n):
            emu = FrpsEmu("127.0.0.1", self.ql.port)
            for i in range(20):
                addr = "203.0.113.%d:%d" % (i, 1000 + n) if i % 2 == 0 else "192.0.2.%d:1" % i
                got = emu.new_user_conn("ssh", addr)
                with lock:
                    results.append((i % 2 == 0, got[0]))
            emu.conn.close()

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(len(results), 16 * 20)
        for allowed, outcome in results:
            self.assertEqual(outcome, "allow" if allowed else "reject")


if __name__ == "__main__":
    unittest.main()
