"""Notifications through the real binary, to receivers on loopback started by
the test: the JSON event signed with NOTIFY_SECRET, the ntfy and chat forms,
a retry after a 5xx, a receiver that hangs (which holds up no decision and no
change), the queue's bound and the refusal burst."""
import hashlib
import hmac
import http.server
import json
import re
import threading
import unittest

from harness import Quaylock, decide, fetch, signed_in, wait_until
from test_dynamic_entries import FakeDNS

TOKEN = "n" * 48
POLICY = {"proxies": {"web": {"ipWhitelist": True, "token": TOKEN, "ips": ["192.0.2.1"]}}}
SECRET = "notify-test-secret"
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


class Receiver:
    """A webhook receiver on 127.0.0.1: answers each POST with the next of
    `statuses` (then 200); with `hang`, holds its first reply until release()."""

    def __init__(self, statuses=(), hang=False):
        self.requests = []  # (path, headers as a dict in lower case, body)
        self.cond = threading.Condition()
        self.statuses = list(statuses)
        self.hang = hang
        self.released = threading.Event()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with receiver.cond:
                    receiver.requests.append(
                        (self.path, {k.lower(): v for k, v in self.headers.items()}, body))
                    first = len(receiver.requests) == 1
                    status = receiver.statuses.pop(0) if receiver.statuses else 200
                    receiver.cond.notify_all()
                if receiver.hang and first:
                    receiver.released.wait(60)
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path="/hook"):
        return f"http://127.0.0.1:{self.port}{path}"

    def wait_for(self, n):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.requests) >= n, timeout=60):
                raise AssertionError(f"{len(self.requests)} notifications, not {n}")
            return list(self.requests)

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


def counts(ql):
    """quaylock_notifications_total by result."""
    page = fetch(ql.metrics_port, "/metrics")[1]
    return {m.group(1): int(float(m.group(2))) for m in
            re.finditer(r'^quaylock_notifications_total\{result="(\w+)"\} (\S+)$', page, re.M)}


def add(ql, ip):
    status, _, body = ql.request("POST", "/api/public/whitelist",
                                 body=json.dumps({"token": TOKEN, "ip": ip}).encode(),
                                 headers={"Content-Type": "application/json"})
    assert status == 200, (status, body)


def signed(headers, body):
    expected = "sha256=" + hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
    return hmac.compare_digest(headers.get("x-quaylock-signature", ""), expected)


class Notifications(unittest.TestCase):
    def receiver(self, **kw):
        r = Receiver(**kw)
        self.addCleanup(r.close)
        return r

    def quaylock(self, env):
        return self.enterContext(
            Quaylock(env={"GEO_DISABLE": "1", "METRICS_ADDR": "127.0.0.1:0", **env},
                     policy=POLICY))

    def test_a_selfservice_add_arrives_signed_and_the_url_is_never_logged(self):
        r = self.receiver()
        ql = self.quaylock({
            "NOTIFY_URLS": f"http://hook-user:hook-pw@127.0.0.1:{r.port}/in/SECRETPATH?k=v",
            "NOTIFY_SECRET": SECRET, "CONSOLE_URL": "https://gate.example.net/"})
        self.assertEqual(ql.wait_log(lambda l: l.startswith("Notifications: ")),
                         f"Notifications: 1 target (http://127.0.0.1:{r.port}/…, json)")
        add(ql, "203.0.113.9")
        [(path, headers, body)] = r.wait_for(1)
        self.assertEqual(path, "/in/SECRETPATH?k=v")
        self.assertEqual(headers["content-type"], "application/json")
        self.assertTrue(signed(headers, body), headers)
        event = json.loads(body)
        self.assertRegex(event.pop("time"), TIME)
        self.assertEqual(event, {"kind": "address.added", "proxy": "web",
                                 "address": "203.0.113.9",
                                 "text": "Self-service added 203.0.113.9 to web.",
                                 "console": "https://gate.example.net/"})
        # Listed already: no change, no event.
        add(ql, "203.0.113.9")
        add(ql, "203.0.113.10")
        self.assertEqual(json.loads(r.wait_for(2)[1][2])["address"], "203.0.113.10")
        wait_until(lambda: counts(ql).get("sent") == 2, "two sent")
        for secret in ("hook-pw", "SECRETPATH", "k=v", SECRET):
            self.assertNotIn(secret, ql.log())

    def test_an_access_request_its_approval_and_a_refusal(self):
        r = self.receiver()
        policy = {"proxies": {"web": {"ipWhitelist": True, "caddyAuth": True, "requests": True,
                                      "token": TOKEN, "ips": ["192.0.2.1"]}}}
        ql = self.enterContext(Quaylock(
            env={"GEO_DISABLE": "1", "PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw",
                 "NOTIFY_URLS": r.url(), "NOTIFY_SECRET": SECRET},
            policy=policy, settings={"trustedProxies": ["127.0.0.1"]}))
        admin = signed_in(ql, {"username": "admin", "password": "pw"})

        def ask(visitor):
            headers = {"X-Real-IP": visitor, "Accept": "text/html"}
            page = ql.request("GET", "/api/auth/check?proxy=web", headers=headers)[2]
            pass_ = re.search(rb'data-pass="([^"]*)"', page).group(1).decode()
            body = json.dumps({"proxy": "web", "pass": pass_, "note": "Ann"}).encode()
            status = ql.request("POST", "/.quaylock/request", body=body,
                                headers={**headers, "Content-Type": "application/json"})[0]
            self.assertEqual(status, 200)
            return [q for q in admin.json("GET", "/api/requests")["requests"]
                    if q["address"] == visitor][0]["id"]

        admin.json("POST", "/api/requests/approve",
                   {"id": ask("198.51.100.7"), "lifetime": "1h"})
        admin.json("POST", "/api/requests/refuse", {"id": ask("198.51.100.8")})
        got = r.wait_for(4)
        for _, headers, body in got:
            self.assertTrue(signed(headers, body), headers)
        events = [json.loads(body) for _, _, body in got]
        self.assertEqual([(e["kind"], e["proxy"], e["address"], e["text"]) for e in events], [
            ("access.requested", "web", "198.51.100.7",
             "198.51.100.7 asked for access to web, writing: Ann"),
            ("request.approved", "web", "198.51.100.7",
             "The request of 198.51.100.7 for access to web was approved by admin."),
            ("access.requested", "web", "198.51.100.8",
             "198.51.100.8 asked for access to web, writing: Ann"),
            ("request.refused", "web", "198.51.100.8",
             "The request of 198.51.100.8 for access to web was refused by admin.")])

    def test_ntfy_and_chat_forms(self):
        r = self.receiver()
        ql = self.quaylock({"NOTIFY_URLS": f"ntfy+{r.url('/topic')}, chat+{r.url('/chat')}",
                            "NOTIFY_SECRET": SECRET})
        add(ql, "203.0.113.9")
        by_path = {path: (headers, body) for path, headers, body in r.wait_for(2)}
        text = "Self-service added 203.0.113.9 to web."
        headers, body = by_path["/topic"]
        self.assertEqual(body.decode(), text)
        self.assertEqual(headers["title"], "quaylock: address added")
        self.assertEqual(headers["tags"], "address.added")
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertTrue(signed(headers, body))
        headers, body = by_path["/chat"]
        self.assertEqual(json.loads(body), {"text": text, "content": text})
        self.assertEqual(headers["content-type"], "application/json")
        self.assertTrue(signed(headers, body))

    def test_a_500_is_tried_again_and_the_event_arrives_once(self):
        r = self.receiver(statuses=[500])
        ql = self.quaylock({"NOTIFY_URLS": r.url()})
        add(ql, "203.0.113.9")
        wait_until(lambda: counts(ql).get("sent") == 1, "the event sent")
        first, second = r.wait_for(2)
        self.assertEqual(first[2], second[2])
        self.assertEqual(len(r.requests), 2)
        self.assertEqual(counts(ql), {"sent": 1, "failed": 0, "dropped": 0, "retried": 1})

    def test_a_refusal_of_the_receiver_is_not_tried_again(self):
        r = self.receiver(statuses=[404])
        ql = self.quaylock({"NOTIFY_URLS": r.url()})
        add(ql, "203.0.113.9")
        wait_until(lambda: counts(ql).get("failed") == 1, "the event failed")
        self.assertEqual(len(r.requests), 1)
        ql.wait_log(lambda l: l == f"notification address.added to http://127.0.0.1:{r.port}/… "
                    "failed after 1 attempt: status 404")

    def test_a_hanging_receiver_holds_up_nothing_and_the_full_queue_drops_the_oldest(self):
        r = self.receiver(hang=True)
        ql = self.quaylock({"NOTIFY_URLS": r.url(), "NOTIFY_QUEUE_SIZE": "2"})
        add(ql, "203.0.113.1")
        r.wait_for(1)  # the receiver holds its reply from now on
        # Decisions and changes are answered while it hangs.
        self.assertEqual(decide(ql, "web", "192.0.2.1:5000")["reject"], False)
        for i in range(2, 6):
            add(ql, f"203.0.113.{i}")
        self.assertFalse(r.released.is_set())
        self.assertEqual(counts(ql)["dropped"], 2)
        r.release()
        requests = r.wait_for(3)
        wait_until(lambda: counts(ql).get("sent") == 3, "the rest sent")
        self.assertEqual([json.loads(b)["address"] for _, _, b in requests],
                         ["203.0.113.1", "203.0.113.4", "203.0.113.5"])

    def test_a_burst_of_refusals_is_told_once(self):
        r = self.receiver()
        ql = self.quaylock({"NOTIFY_URLS": r.url(), "NOTIFY_REFUSALS_PER_MINUTE": "3"})
        for i in range(10):
            self.assertEqual(decide(ql, "web", f"198.51.100.{i + 1}:4000")["reject"], True)
        # Queued after whatever the refusals raised: when it arrives, they have.
        add(ql, "203.0.113.9")
        wait_until(lambda: any(json.loads(b)["kind"] == "address.added"
                               for _, _, b in r.wait_for(1)), "the add's event")
        bursts = [json.loads(b) for _, _, b in r.requests if b'"refusals.burst"' in b]
        self.assertEqual(len(bursts), 1, r.requests)
        self.assertEqual(bursts[0]["proxy"], "web")
        self.assertEqual(bursts[0]["threshold"], 3)
        self.assertIn("web refused 3 requests within a minute", bursts[0]["text"])

    def test_a_renewal_an_expiring_entry_and_a_failing_name(self):
        r = self.receiver()
        dns = self.enterContext(FakeDNS({"flaky.example.test": "servfail"}))
        policy = {"proxies": {
            "web": {"ipWhitelist": True, "token": TOKEN, "selfServiceTTL": "8h",
                    "selfServiceMax": 1},
            "home": {"ipWhitelist": True, "ips": ["flaky.example.test"]}}}
        ql = self.enterContext(Quaylock(
            env={"GEO_DISABLE": "1", "NOTIFY_URLS": r.url(), **dns.env()}, policy=policy))

        def events(kind):
            return [e for e in (json.loads(b) for _, _, b in r.requests) if e["kind"] == kind]

        wait_until(lambda: events("dns.failing"), "the failing name's event")
        [failing] = events("dns.failing")
        self.assertEqual((failing["address"], failing["proxy"]), ("flaky.example.test", ""))
        add(ql, "203.0.113.1")
        wait_until(lambda: events("entry.expiring"), "the first entry's expiry")
        add(ql, "203.0.113.2")  # in place of the first: the rule holds one
        wait_until(lambda: events("address.renewed") and len(events("entry.expiring")) == 2,
                   "the renewal and the second entry's expiry")
        [renewed] = events("address.renewed")
        self.assertEqual((renewed["address"], renewed["previous"]), ("203.0.113.2", "203.0.113.1"))
        self.assertRegex(renewed["expires_at"], TIME)
        self.assertEqual([e["address"] for e in events("entry.expiring")],
                         ["203.0.113.1", "203.0.113.2"])
        self.assertEqual(len(events("dns.failing")), 1)

    def test_bad_values_stop_the_start_with_one_line(self):
        cases = [
            ({"NOTIFY_URLS": "smtp://u:pw@mail.example/x"},
             "not starting: NOTIFY_URLS: entry 1 (smtp://mail.example/…) is not an http:// or "
             "https:// URL"),
            ({"NOTIFY_QUEUE_SIZE": "0"},
             'not starting: NOTIFY_QUEUE_SIZE: "0" is not a whole number from 1 to 100000'),
        ]
        for env, line in cases:
            with self.subTest(env=env):
                ql = Quaylock(env=env, wait=False)
                with ql:
                    self.assertEqual(ql.proc.wait(timeout=30), 1)
                    self.assertEqual(ql.log_lines(), [line])


if __name__ == "__main__":
    unittest.main()
