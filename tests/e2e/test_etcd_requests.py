"""Access requests on two instances sharing one etcd: a deny page made by
one is posted to the other, both consoles list the request, one approval
adds the entry for both and a second one, on the other instance, is told
the request is unknown; each happening is audited and notified once."""
import base64
import contextlib
import json
import re
import threading
import unittest

from etcd_cluster import EtcdCluster, b64, installed
from harness import Quaylock, compact, err, signed_in, wait_until
from test_notify import Receiver, signed, SECRET

PREFIX = "/ql-requests/"
JSON = {"Content-Type": "application/json"}
EXPIRED = err("This page has expired; reload it and ask again.")
UNKNOWN = err("Unknown request")
SENT = compact({"message": "Your request was sent. Try again once it has been approved.",
                "ok": True})


@unittest.skipUnless(installed(), "etcd is not installed (Debian package etcd-server)")
class SharedRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        try:
            cls.receiver = Receiver()
            cls.stack.callback(cls.receiver.close)
            cls.cluster = cls.stack.enter_context(EtcdCluster(members=1))
            env = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw", "GEO_DISABLE": "1",
                   "ETCD_ENDPOINTS": cls.cluster.endpoints(), "ETCD_PREFIX": PREFIX,
                   "NOTIFY_URLS": cls.receiver.url(), "NOTIFY_SECRET": SECRET}
            cls.a = cls.stack.enter_context(Quaylock(env=env, wait=False))
            cls.b = cls.stack.enter_context(Quaylock(env=env, wait=False))
            cls.a.wait_ready()
            cls.b.wait_ready()
            admin = cls.admin(cls.a)
            admin.json("POST", "/api/settings", {"trustedProxies": ["127.0.0.1"]})
            for name in ("web", "db"):
                admin.json("POST", "/api/rule/add",
                           {"name": name, "ipWhitelist": True, "caddyAuth": True})
                admin.json("POST", "/api/rule/requests", {"name": name, "enabled": True})
            for ql in (cls.a, cls.b):
                c = cls.admin(ql)
                wait_until(lambda: sum(r.get("requests", False) for r in
                                       c.json("GET", "/api/list")["rules"]) == 2 and
                           [p["ip"] for p in c.json("GET", "/api/settings")["trustedProxies"] or []] == ["127.0.0.1"],
                           "the rules and settings")
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    @staticmethod
    def admin(ql):
        return signed_in(ql, {"username": "admin", "password": "pw"})

    def stored(self, under):
        """{key: (value, lease)} of the keys under PREFIX + under."""
        _, reply = self.cluster.call(0, "/v3/kv/range", {
            "key": b64(PREFIX + under),
            "range_end": b64(PREFIX + under[:-1] + chr(ord(under[-1]) + 1))})
        return {base64.b64decode(kv["key"]).decode():
                (base64.b64decode(kv.get("value", "")).decode(), kv.get("lease", "0"))
                for kv in reply.get("kvs", [])}

    @staticmethod
    def check(ql, proxy, visitor):
        return ql.request("GET", "/api/auth/check?proxy=" + proxy,
                          headers={"X-Real-IP": visitor, "Accept": "text/html"})

    def pass_of(self, ql, proxy, visitor):
        status, _, body = self.check(ql, proxy, visitor)
        self.assertEqual(status, 403)
        found = re.search(rb'data-proxy="([^"]*)" data-pass="([^"]*)"', body)
        self.assertIsNotNone(found, body[-2000:])
        return found.group(2).decode()

    @staticmethod
    def ask(ql, proxy, pass_, visitor):
        body = json.dumps({"proxy": proxy, "pass": pass_, "note": "from " + visitor}).encode()
        status, _, data = ql.request("POST", "/.quaylock/request", body=body,
                                     headers={"X-Real-IP": visitor, **JSON})
        return status, data

    def listed(self, ql, visitor):
        return [r for r in self.admin(ql).json("GET", "/api/requests")["requests"]
                if r["address"] == visitor]

    def kinds(self, n):
        """The kinds of the first n notifications, each checked for its signature."""
        got = self.receiver.wait_for(n)
        for _, headers, body in got:
            self.assertTrue(signed(headers, body), headers)
        return [json.loads(body)["kind"] for _, _, body in got]

    def test_asked_on_one_answered_on_the_other_once(self):
        visitor = "198.51.100.21"
        # One secret, made once: a page of A is taken by B.
        [(secret, lease)] = self.stored("requests/secret").values()
        self.assertGreaterEqual(len(secret), 32)
        self.assertEqual(lease, "0")
        self.assertEqual(self.ask(self.b, "web", self.pass_of(self.a, "web", visitor), visitor),
                         (200, SENT))
        [req] = wait_until(lambda: self.listed(self.a, visitor), "the request on A")
        self.assertEqual(wait_until(lambda: self.listed(self.b, visitor), "on B"), [req])
        self.assertEqual({k: req[k] for k in ("proxy", "note")}, {"proxy": "web",
                                                                  "note": "from " + visitor})
        value, lease = self.stored("requests/" + req["id"])[PREFIX + "requests/" + req["id"]]
        self.assertNotEqual(lease, "0")  # gone by itself after a day
        self.assertEqual(json.loads(value)["address"], visitor)
        # One pending request per address and rule, over both instances.
        self.assertEqual(json.loads(self.ask(self.a, "web", self.pass_of(self.b, "web", visitor),
                                             visitor)[1])["message"],
                         "You have already asked; your request is waiting for an answer.")

        reply = self.admin(self.b).json("POST", "/api/requests/approve",
                                        {"id": req["id"], "lifetime": "1h"})
        self.assertTrue(reply["ok"], reply)
        wait_until(lambda: self.check(self.a, "web", visitor)[0] == 200, "the entry on A")
        # The loser of the two answers, on the other instance.
        for path in ("/api/requests/approve", "/api/requests/refuse"):
            self.assertEqual(self.admin(self.a).post(path, {"id": req["id"], "lifetime": "1h"})[2],
                             UNKNOWN)
        for ql in (self.a, self.b):
            wait_until(lambda: self.listed(ql, visitor) == [], "the request answered")
        self.assertEqual(self.stored("requests/" + req["id"]), {})

        # A refusal on A of one asked on B.
        other = "198.51.100.22"
        self.assertEqual(self.ask(self.b, "web", self.pass_of(self.b, "web", other), other),
                         (200, SENT))
        [second] = wait_until(lambda: self.listed(self.a, other), "the second on A")
        self.assertEqual(self.admin(self.a).json("POST", "/api/requests/refuse",
                                                 {"id": second["id"]}), {"ok": True})
        wait_until(lambda: self.listed(self.b, other) == [], "the refusal on B")
        # Told and audited once each, by the instance that handled it.
        self.assertEqual(self.kinds(4), ["access.requested", "request.approved",
                                         "access.requested", "request.refused"])
        actions = [json.loads(v)["action"] for v, _ in self.stored("audit/").values()]
        self.assertEqual((actions.count("request.approve"), actions.count("request.refuse")),
                         (1, 1))

    def test_two_approvers_at_once_one_wins(self):
        visitor = "198.51.100.23"
        self.assertEqual(self.ask(self.a, "db", self.pass_of(self.a, "db", visitor), visitor)[0],
                         200)
        [req] = wait_until(lambda: self.listed(self.b, visitor), "the request on B")
        approvers = [self.admin(self.a), self.admin(self.b)]
        replies = [None, None]

        def approve(n):
            replies[n] = approvers[n].post("/api/requests/approve",
                                           {"id": req["id"], "lifetime": "1h"})[2]

        threads = [threading.Thread(target=approve, args=(n,)) for n in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(json.loads(r)["ok"] for r in replies), [False, True], replies)
        self.assertIn(UNKNOWN, replies)

    def test_a_blind_post_is_refused_on_both(self):
        visitor = "198.51.100.24"
        forged = "1700000000." + "0" * 64
        for ql in (self.a, self.b):
            for pass_ in ("", forged, self.pass_of(ql, "web", "198.51.100.25")):
                with self.subTest(pass_=pass_[:12]):
                    self.assertEqual(self.ask(ql, "web", pass_, visitor), (403, EXPIRED))
        self.assertEqual(self.listed(self.a, visitor), [])


if __name__ == "__main__":
    unittest.main()
