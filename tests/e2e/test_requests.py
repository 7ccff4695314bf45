"""Access requests through the real binary: a refused visitor's deny page on a
rule that takes requests carries a signed form, the post makes one pending
request for the address the check decided on, within its bounds, and whoever
may manage the rule sees it and approves (an expiring entry, audited) or
refuses it; others see nothing of it."""
import json
import os
import re
import subprocess
import tempfile
import unittest

from harness import BIN, ConsoleClient, Quaylock, compact, err, signed_in, wait_until

PASSWORD = "requests-Pass-9"
VISITOR = "198.51.100.7"
JSON = {"Content-Type": "application/json"}
EXPIRED = err("This page has expired; reload it and ask again.")
UNKNOWN = err("Unknown request")


def rule(token, requests=True):
    r = {"ips": ["203.0.113.1"], "ipWhitelist": True, "caddyAuth": True, "token": token}
    if requests:
        r["requests"] = True
    return r


def audit_entries(ql):
    path = os.path.join(ql.data_dir, "audit.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


class Requests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quaylock-requests-")
        users = os.path.join(self.tmp.name, "users.json")
        for name, role in (("root", "admin"), ("bob", "owner:web")):
            done = subprocess.run([os.path.abspath(BIN), "user", "add", name, "--role", role,
                                   "--file", users], input=PASSWORD, capture_output=True,
                                  text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
        policy = {"proxies": {"web": rule("tok-web"), "db": rule("tok-db"),
                              "plain": rule("tok-plain", requests=False)}}
        self.ql = Quaylock(env={"USERS_FILE": users, "GEO_DISABLE": "1"}, policy=policy,
                           settings={"trustedProxies": ["127.0.0.1"]}).start()
        self.admin = signed_in(self.ql, {"username": "root", "password": PASSWORD})

    def tearDown(self):
        self.ql.stop()
        self.ql.check_sanitizers()
        self.tmp.cleanup()

    def check(self, proxy, address=VISITOR, query=""):
        return self.ql.request("GET", "/api/auth/check?proxy=" + proxy + query,
                               headers={"X-Real-IP": address, "Accept": "text/html"})

    def pass_of(self, proxy, address=VISITOR):
        status, headers, body = self.check(proxy, address)
        self.assertEqual(status, 403)
        self.assertIn("connect-src 'self'", headers["content-security-policy"])
        found = re.search(rb'<form class="ask" id="ask" data-proxy="([^"]*)" data-pass="([^"]*)"',
                          body)
        self.assertIsNotNone(found, body)
        self.assertEqual(found.group(1).decode(), proxy)
        return found.group(2).decode()

    def ask(self, proxy, pass_, address=VISITOR, note="", extra=None):
        body = json.dumps({"proxy": proxy, "pass": pass_, "note": note}).encode()
        status, _, data = self.ql.request("POST", "/.quaylock/request", body=body,
                                          headers={"X-Real-IP": address, **JSON, **(extra or {})})
        return status, data

    def listed(self, client):
        return client.json("GET", "/api/requests")["requests"]

    def token(self, name):
        return signed_in(self.ql, {"token": "tok-" + name})

    def test_a_refused_visitor_asks_and_the_owner_approves(self):
        status, data = self.ask("web", self.pass_of("web"), note="  Ann from accounts \u00e9  ")
        self.assertEqual((status, data), (200, compact(
            {"message": "Your request was sent. Try again once it has been approved.",
             "ok": True})))
        # Asking again while it waits makes nothing new.
        status, data = self.ask("web", self.pass_of("web"), note="again")
        self.assertEqual((status, json.loads(data)["message"]),
                         (200, "You have already asked; your request is waiting for an answer."))

        owner = self.token("web")
        [req] = self.listed(owner)
        self.assertEqual({k: req[k] for k in ("proxy", "address", "note")},
                         {"proxy": "web", "address": VISITOR, "note": "Ann from accounts \u00e9"})
        self.assertEqual(self.listed(self.admin), [req])
        self.assertEqual(self.listed(self.token("db")), [])
        # Another rule's holder cannot answer it, and learns nothing of it.
        other = self.token("db")
        for path in ("/api/requests/approve", "/api/requests/refuse"):
            self.assertEqual(other.post(path, {"id": req["id"], "lifetime": "1h"})[2], UNKNOWN)
        # A token session approves for an hour to a week, never for good.
        status, _, data = owner.post("/api/requests/approve",
                                     {"id": req["id"], "lifetime": "permanent"})
        self.assertEqual((status, data),
                         (403, err("Only an administrator can approve a request for good")))
        for bad in ("30m", "8d", "", "soon"):
            self.assertEqual(owner.post("/api/requests/approve", {"id": req["id"], "lifetime": bad})[2],
                             err('lifetime: from 1h to 7d, or "permanent" for administrators'))
        self.assertEqual(self.check("web")[0], 403)

        reply = owner.json("POST", "/api/requests/approve", {"id": req["id"], "lifetime": "2h"})
        self.assertTrue(reply["ok"] and reply["expiresAt"].endswith("Z"), reply)
        self.assertEqual(self.check("web")[0], 200)
        self.assertEqual(self.listed(owner), [])
        self.assertEqual(owner.post("/api/requests/approve", {"id": req["id"], "lifetime": "2h"})[2],
                         UNKNOWN)
        # An entry like any the console adds, expiring when the reply said,
        # marked as a token holder's; the listing shows the rule's switch.
        web = {r["proxyName"]: r for r in self.admin.json("GET", "/api/list")["rules"]}["web"]
        self.assertTrue(web["requests"])
        [entry] = [e for e in web["ips"] if e["ip"] == VISITOR]
        self.assertEqual((entry["expiresAt"], entry.get("byToken")), (reply["expiresAt"], True))
        line = wait_until(lambda: [e for e in audit_entries(self.ql)
                                   if e["action"] == "request.approve"], "the approval's line")[0]
        self.assertEqual((line["actor"], line["proxy"], line["after"]["ips"]),
                         ("token:web", "web", [VISITOR]))
        self.assertEqual(line["after"]["expiresAt"], reply["expiresAt"])

    def test_refusal_is_recorded_and_ends_the_request(self):
        self.ask("web", self.pass_of("web"))
        [req] = self.listed(self.admin)
        self.assertEqual(self.admin.json("POST", "/api/requests/refuse", {"id": req["id"]}),
                         {"ok": True})
        self.assertEqual(self.listed(self.admin), [])
        self.assertEqual(self.check("web")[0], 403)
        line = wait_until(lambda: [e for e in audit_entries(self.ql)
                                   if e["action"] == "request.refuse"], "the refusal's line")[0]
        self.assertEqual((line["actor"], line["proxy"], line["before"]["address"]),
                         ("root", "web", VISITOR))

    def test_who_sees_and_answers_what(self):
        self.ask("web", self.pass_of("web"))
        self.ask("db", self.pass_of("db"))
        owner_key = self.admin.json("POST", "/api/keys/add",
                                    {"name": "ci", "role": "owner", "proxies": ["web"]})["secret"]
        reader = self.admin.json("POST", "/api/keys/add",
                                 {"name": "ro", "role": "admin", "readOnly": True})["secret"]
        bearer = lambda s: ConsoleClient(self.ql, headers={"Authorization": "Bearer " + s})
        callers = [  # caller, proxies it sees, may approve web's
            ("admin account", self.admin, ["db", "web"], True),
            ("owner account", signed_in(self.ql, {"username": "bob", "password": PASSWORD}),
             ["web"], True),
            ("owner key", bearer(owner_key), ["web"], True),
            ("token of web", self.token("web"), ["web"], True),
            ("token of db", self.token("db"), ["db"], False),
            ("read-only key", bearer(reader), ["db", "web"], False),
        ]
        web_id = next(r["id"] for r in self.listed(self.admin) if r["proxy"] == "web")
        for name, client, sees, may in callers:
            with self.subTest(name):
                self.assertEqual(sorted(r["proxy"] for r in self.listed(client)), sees)
                if not may:
                    status, _, data = client.post("/api/requests/refuse", {"id": web_id})
                    self.assertIn(data, (UNKNOWN, err("This API key may only read")))
        # Only the administrator's listing counts what the cap dropped.
        self.assertEqual(self.admin.json("GET", "/api/requests")["dropped"], 0)
        self.assertNotIn("dropped", self.token("web").json("GET", "/api/requests"))

    def test_a_post_without_a_pass_of_its_own_is_refused(self):
        web = self.pass_of("web")
        cases = [  # proxy, pass, posting address, note, expected reply
            ("web", "", VISITOR, "", (403, EXPIRED)),
            ("web", "1700000000." + "0" * 64, VISITOR, "", (403, EXPIRED)),
            ("web", web, "198.51.100.8", "", (403, EXPIRED)),
            ("db", web, VISITOR, "", (403, EXPIRED)),
            ("web", web[:-1] + ("0" if web[-1] != "0" else "1"), VISITOR, "", (403, EXPIRED)),
            ("web", web, VISITOR, "line\nbreak",
             (400, err("note: control characters are not allowed"))),
            ("web", web, VISITOR, "x" * 201, (400, err("note: at most 200 characters"))),
        ]
        for proxy, pass_, address, note, want in cases:
            with self.subTest(proxy=proxy, pass_=pass_[:12], address=address, note=note[:8]):
                self.assertEqual(self.ask(proxy, pass_, address, note), want)
        self.assertEqual(self.ask("web", web, extra={"Sec-Fetch-Site": "cross-site"}),
                         (403, err("cross-origin request refused")))
        status, _, _ = self.ql.request("GET", "/.quaylock/request")
        self.assertEqual(status, 405)
        self.assertEqual(self.listed(self.admin), [])
        # A well-formed note of 200 characters is taken.
        self.assertEqual(self.ask("web", web, note="\u00e9" * 200)[0], 200)

    def test_a_few_asks_an_hour_per_address(self):
        for n in range(5):
            self.assertEqual(self.ask("web", self.pass_of("web"))[0], 200, n)
            [req] = self.listed(self.admin)
            self.admin.json("POST", "/api/requests/refuse", {"id": req["id"]})
        self.assertEqual(self.ask("web", self.pass_of("web")),
                         (429, err("Too many requests from your address; try again later.")))
        # Another address is counted on its own.
        self.assertEqual(self.ask("web", self.pass_of("web", "198.51.100.9"), "198.51.100.9")[0],
                         200)

    def test_no_form_where_requests_are_not_taken(self):
        for proxy, query in (("plain", ""), ("web", "&format=json")):
            with self.subTest(proxy=proxy, query=query):
                status, headers, body = self.check(proxy, query=query)
                self.assertEqual(status, 403)
                self.assertNotIn(b'id="ask"', body)
                self.assertNotIn("connect-src", headers.get("content-security-policy", ""))
        # An allowed visitor gets no page at all.
        self.assertEqual(self.check("web", "203.0.113.1")[0], 200)
        # A pass is refused on a rule that does not take requests, even one
        # switched off since the page was shown.
        web = self.pass_of("web")
        self.admin.json("POST", "/api/rule/requests", {"name": "web", "enabled": False})
        self.assertEqual(self.ask("web", web),
                         (403, err("Access requests are not taken for this service.")))
        self.assertNotIn(b'id="ask"', self.check("web")[2])

    def test_the_switch_is_an_administrators_and_written_only_when_on(self):
        self.assertEqual(self.token("plain").post("/api/rule/requests",
                                                  {"name": "plain", "enabled": True})[:3:2],
                         (403, err("Administrator session required to change access requests")))
        self.admin.json("POST", "/api/rule/requests", {"name": "plain", "enabled": True})
        with open(self.ql.policy_path()) as f:
            stored = json.load(f)["proxies"]
        self.assertIs(stored["plain"]["requests"], True)
        self.admin.json("POST", "/api/rule/requests", {"name": "plain", "enabled": False})
        with open(self.ql.policy_path()) as f:
            self.assertNotIn("requests", json.load(f)["proxies"]["plain"])
        self.assertEqual(self.admin.post("/api/rule/requests",
                                         {"name": "nope", "enabled": True})[2],
                         err("Unknown proxy"))


if __name__ == "__main__":
    unittest.main()
