"""The API reference through the real binary: /api/openapi.json is
docs/openapi.json byte for byte, served without a session, and a
well-formed OpenAPI 3 document; and the proxy taken as "name" and as
"proxyName" alike by the routes a script calls most."""
import json
import os
import re
import subprocess
import unittest

from harness import BIN, Quaylock, decide, err, signed_in

DOC_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                        "openapi.json")
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
CREDENTIALS = {"PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "s3cret-pass"}


def structural_problems(doc):
    """What keeps `doc` from being a well-formed OpenAPI 3.0 document, as far
    as a light check tells: the top-level fields, every operation with
    replies, every reference resolving, every tag and scheme declared."""
    problems = []
    if not re.fullmatch(r"3\.0\.\d+", str(doc.get("openapi", ""))):
        problems.append("openapi is not 3.0.x: %r" % doc.get("openapi"))
    info = doc.get("info", {})
    for key in ("title", "version"):
        if not isinstance(info.get(key), str) or not info[key]:
            problems.append("info.%s missing" % key)
    components = doc.get("components", {})
    schemes = components.get("securitySchemes", {})
    tags = {t["name"] for t in doc.get("tags", [])}
    operation_ids = set()

    def check_security(where, requirements):
        for requirement in requirements:
            for name in requirement:
                if name not in schemes:
                    problems.append("%s: unknown security scheme %s" % (where, name))

    check_security("top level", doc.get("security", []))
    paths = doc.get("paths")
    if not isinstance(paths, dict) or not paths:
        problems.append("no paths")
        paths = {}
    for path, item in paths.items():
        if not path.startswith("/"):
            problems.append("%s: a path starts with /" % path)
        operations = {m: op for m, op in item.items() if m in METHODS}
        if not operations:
            problems.append("%s: no operation" % path)
        for key in item:
            if key not in METHODS and key not in ("servers", "parameters", "summary",
                                                  "description"):
                problems.append("%s: unknown key %s" % (path, key))
        for method, op in operations.items():
            where = "%s %s" % (method.upper(), path)
            responses = op.get("responses")
            if not isinstance(responses, dict) or not responses:
                problems.append("%s: no responses" % where)
                responses = {}
            for status, reply in responses.items():
                if not re.fullmatch(r"[1-5]\d\d|default", status):
                    problems.append("%s: bad status %s" % (where, status))
                if "$ref" not in reply and not reply.get("description"):
                    problems.append("%s %s: no description" % (where, status))
            if op.get("operationId") in operation_ids:
                problems.append("%s: operationId %s twice" % (where, op["operationId"]))
            operation_ids.add(op.get("operationId"))
            for tag in op.get("tags", []):
                if tag not in tags:
                    problems.append("%s: undeclared tag %s" % (where, tag))
            check_security(where, op.get("security", []))
            for p in op.get("parameters", []):
                if p.get("in") not in ("query", "header", "path", "cookie") or not p.get("name"):
                    problems.append("%s: bad parameter %r" % (where, p))
            if "requestBody" in op and not op["requestBody"].get("content"):
                problems.append("%s: a request body without content" % where)
            if method in ("get", "head") and "requestBody" in op:
                problems.append("%s: a body on a read" % where)

    def resolve(node, where):
        if isinstance(node, dict):
            ref = node.get("$ref")
            if isinstance(ref, str):
                target = doc
                for part in ref.removeprefix("#/").split("/"):
                    target = target.get(part) if isinstance(target, dict) else None
                if not ref.startswith("#/") or target is None:
                    problems.append("%s: unresolved %s" % (where, ref))
            for key, value in node.items():
                resolve(value, where + "/" + key)
        elif isinstance(node, list):
            for i, value in enumerate(node):
                resolve(value, "%s/%d" % (where, i))

    resolve(doc, "#")
    return problems


class APIReference(unittest.TestCase):
    def test_served_as_the_file_without_a_session(self):
        with open(DOC_PATH, "rb") as f:
            expected = f.read()
        # Sign-in required, no cookie; then no sign-in, a Host that is no
        # console host: it names no secret, so both are answered.
        for env, host in ((CREDENTIALS, None), ({}, "quaylock.example")):
            with Quaylock(env=env) as ql:
                headers = {"Host": host} if host else {}
                status, h, body = ql.request("GET", "/api/openapi.json", headers=headers)
                self.assertEqual(status, 200)
                self.assertEqual(body, expected)
                self.assertEqual(h["content-type"], "application/json")
                self.assertEqual(h["cache-control"], "public, max-age=3600")
                self.assertEqual(h["x-content-type-options"], "nosniff")
                status, h, body = ql.request("HEAD", "/api/openapi.json", headers=headers)
                self.assertEqual((status, body, h["content-length"]), (200, b"", str(len(expected))))
                status, _, body = ql.request("POST", "/api/openapi.json", body=b"{}")
                self.assertEqual((status, body), (405, b"method not allowed\n"))

    def test_well_formed(self):
        with open(DOC_PATH) as f:
            doc = json.load(f)
        self.assertEqual(structural_problems(doc), [])
        # The version documented is the binary's.
        out = subprocess.run([BIN, "--version"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(doc["info"]["version"], out.split()[1])
        # The session cookie, and the place the API keys take.
        schemes = doc["components"]["securitySchemes"]
        self.assertEqual((schemes["cookieSession"]["in"], schemes["cookieSession"]["name"]),
                         ("cookie", "quaylock_sid"))
        self.assertEqual(schemes["bearerKey"]["scheme"], "bearer")
        # The check itself finds what it is for.
        broken = json.loads(json.dumps(doc))
        del broken["paths"]["/api/list"]["get"]["responses"]
        broken["paths"]["/api/status"]["get"]["responses"]["200"]["content"]["application/json"][
            "schema"] = {"$ref": "#/components/schemas/Nothing"}
        self.assertEqual(len(structural_problems(broken)), 2, structural_problems(broken))

    def test_proxy_as_name_and_as_proxy_name(self):
        with Quaylock(env=CREDENTIALS) as ql:
            c = signed_in(ql, {"username": "admin", "password": "s3cret-pass"})
            self.assertTrue(c.json("POST", "/api/rule/add",
                                   {"proxyName": "web", "ipWhitelist": True})["ok"])
            for key, ip in (("name", "203.0.113.1"), ("proxyName", "203.0.113.2")):
                self.assertEqual(c.json("POST", "/api/ip/add", {key: "web", "ip": ip}), {"ok": True})
                self.assertEqual(decide(ql, "web", ip + ":4000"),
                                 {"reject": False, "unchange": True})
            status, _, body = c.post("/api/ip/add",
                                     {"name": "web", "proxyName": "other", "ip": "203.0.113.3"})
            self.assertEqual((status, body), (400, err("name and proxyName differ")))
            self.assertEqual(decide(ql, "web", "203.0.113.3:4000")["reject"], True)
            self.assertEqual(c.json("POST", "/api/rule/self-service",
                                    {"name": "web", "selfServiceMax": 2}), {"ok": True})
            page = c.json("GET", "/api/rule/entries?proxyName=web")
            self.assertEqual([e["ip"] for e in page["entries"]], ["203.0.113.1", "203.0.113.2"])
            # What neither key names is refused as before.
            self.assertEqual(c.json("POST", "/api/ip/add", {"ip": "203.0.113.4"}),
                             {"error": "name and ip required", "ok": False})


if __name__ == "__main__":
    unittest.main()
