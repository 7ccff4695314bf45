"""A rule's hosts through the real binary: set by administrators through
/api/rule/hosts, refused naming the value, shown in the listing and by
explain, written to the policy file only when set."""
import json
import os
import unittest

from harness import ConsoleClient, Quaylock, signed_in, wait_until


def audit_lines(ql):
    path = os.path.join(ql.data_dir, "audit.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]

TOKEN = "d" * 48
POLICY = {"proxies": {
    "web": {"ips": ["203.0.113.7"], "ipWhitelist": True, "caddyAuth": True, "token": TOKEN},
    "api": {"ips": ["198.51.100.1"], "ipWhitelist": True, "caddyAuth": True},
}}
SETTINGS = {"strictUnlisted": False, "trustedProxies": ["127.0.0.1"]}


def err(text):
    return {"error": text, "ok": False}


class RuleHosts(unittest.TestCase):
    def test_set_refused_listed_explained_and_stored(self):
        with Quaylock(policy=POLICY, settings=SETTINGS) as ql:
            with open(ql.policy_path(), "rb") as f:
                before = f.read()
            c = ConsoleClient(ql)
            refused = [
                ({"name": "web", "hosts": ["ok.example", "web.example:8080"]}, 400,
                 err('hosts: "web.example:8080" is not a host name or *.name')),
                ({"name": "web", "hosts": ["*"]}, 400, err('hosts: "*" is not a host name or *.name')),
                ({"name": "web"}, 400, err("hosts required")),
                ({"name": "web", "hosts": "web.example"}, 200, err("Invalid JSON")),
                ({"name": "nope", "hosts": ["web.example"]}, 200, err("Unknown proxy")),
            ]
            for body, status, reply in refused:
                with self.subTest(body=body):
                    got, _, data = c.post("/api/rule/hosts", body)
                    self.assertEqual((got, json.loads(data)), (status, reply))
            with open(ql.policy_path(), "rb") as f:
                self.assertEqual(f.read(), before)

            # The file as the service writes it, before any rule lists hosts.
            self.assertEqual(c.json("POST", "/api/rule/caddy-auth", {"name": "web", "enabled": True}),
                             {"ok": True})
            with open(ql.policy_path(), "rb") as f:
                written = f.read()
            self.assertNotIn(b"hosts", written)
            self.assertEqual(c.json("POST", "/api/rule/hosts",
                                    {"proxyName": "web", "hosts": ["Web.Example", "*.web.example"]}),
                             {"ok": True})
            got, _, data = c.post("/api/rule/hosts", {"name": "api", "hosts": ["WEB.example"]})
            self.assertEqual((got, json.loads(data)),
                             (400, err("host already used by rule web: web.example")))

            with open(ql.policy_path()) as f:
                stored = json.load(f)["proxies"]
            self.assertEqual(stored["web"]["hosts"], ["web.example", "*.web.example"])
            self.assertNotIn("hosts", stored["api"])
            listed = {r["proxyName"]: r for r in c.json("GET", "/api/list")["rules"]}
            self.assertEqual(listed["web"]["hosts"], ["web.example", "*.web.example"])
            self.assertNotIn("hosts", listed["api"])

            x = c.json("GET", "/api/explain?host=a.Web.Example:443&ip=203.0.113.7&endpoint=auth")
            self.assertEqual((x["allowed"], x["code"], x["host"], x["proxy"]),
                             (True, "listed", "a.web.example", ""))
            self.assertIn({"stage": "rule", "result": "chosen by host a.web.example (*.web.example): web"},
                          x["stages"])
            self.assertEqual(c.json("GET", "/api/explain?host=web.example&ip=203.0.113.7"),
                             err("proxy required"))

            # The check itself, and removing the hosts restores the file's bytes.
            status, _, _ = ql.request("GET", "/api/auth/check",
                                      headers={"X-Forwarded-Host": "web.example",
                                               "X-Real-IP": "203.0.113.7"})
            self.assertEqual(status, 200)
            self.assertEqual(c.json("POST", "/api/rule/hosts", {"name": "web", "hosts": []}),
                             {"ok": True})
            with open(ql.policy_path(), "rb") as f:
                self.assertEqual(f.read(), written)

    def test_only_administrators_set_hosts(self):
        env = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "secret-password-1"}
        with Quaylock(env=env, policy=POLICY, settings=SETTINGS) as ql:
            token = signed_in(ql, {"token": TOKEN})
            got, _, data = token.post("/api/rule/hosts", {"name": "web", "hosts": ["web.example"]})
            self.assertEqual((got, json.loads(data)),
                             (403, err("Administrator session required to change a rule's hosts")))
            admin = signed_in(ql, {"username": "admin", "password": "secret-password-1"})
            self.assertEqual(admin.json("POST", "/api/rule/hosts",
                                        {"name": "web", "hosts": ["web.example"]}), {"ok": True})
            line = wait_until(lambda: [a for a in audit_lines(ql) if a["action"] == "rule.hosts"],
                              "the audit line")[0]
            self.assertEqual((line["proxy"], line["after"]["hosts"]), ("web", ["web.example"]))


if __name__ == "__main__":
    unittest.main()
