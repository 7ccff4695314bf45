"""Runs the real quaylock binary for end-to-end tests.

Each Quaylock instance starts the binary with PORT=0, so that the kernel
picks its port and no test can take another's between a pick and the bind,
and reads the port from the start-up lines; it has its own temporary
DATA_DIR, captures its log, and is stopped (by PID) at the end.
"""
import http.client
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

BIN = os.environ.get("QUAYLOCK_BIN", "build/asan/quaylock")
# Set when BIN is the ThreadSanitizer build, whose shadow memory grows with
# every byte the program holds: memory bounds are the asan build's to show.
TSAN = os.environ.get("QUAYLOCK_TSAN") == "1"
LOG_PREFIX = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z ")
# The start-up lines naming the ports bound, in text and in JSON lines alike
# (a host holds a colon only in brackets); only whole lines count. The first
# listening line names the first address, the one the harness connects to.
LISTENING_LINE = re.compile(r"quaylock listening on (\[[0-9a-fA-F:.]*\]|[^\s:\"]*):(\d+)(?=[\n\"])")
METRICS_LINE = re.compile(r"Metrics: http://(?:\[[0-9a-fA-F:.]*\]|[^\s:\"/]*):(\d+)/metrics")


def connect_host(host):
    """Where to reach a listening address's host: loopback for every interface."""
    host = host.strip("[]")
    return "127.0.0.1" if host in ("", "0.0.0.0", "::") else host


_GIVEN_PORTS = set()


def free_port():
    """A port free now and not handed out before in this process, for a peer
    that cannot listen on port 0 and say which port it got. Another process
    may still take it before the peer binds it: where a peer can report the
    port it bound, let it bind port 0 instead (see port_from_log)."""
    while True:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", 0))
            port = s.getsockname()[1]
        if port not in _GIVEN_PORTS:
            _GIVEN_PORTS.add(port)
            return port


def port_from_log(path, pattern, proc, what, timeout=30):
    """Waits until the file at `path` (a peer's log) holds a match of the
    compiled `pattern`, and returns its group 1 as a port; fails at once when
    `proc` has exited."""
    deadline = time.monotonic() + timeout
    while True:
        with open(path, errors="replace") as f:
            text = f.read()
        found = pattern.search(text)
        if found:
            return int(found.group(1))
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{what}: no port in its log:\n{text[-3000:]}")
        time.sleep(0.05)


def fetch(port, path, host="127.0.0.1"):
    """GET http://<host>:<port><path>: (status, text), also for an error status."""
    where = f"[{host}]" if ":" in host else host
    try:
        with urllib.request.urlopen(f"http://{where}:{port}{path}", timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def port_is_free(port):
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", port))
        return True
    except OSError:
        return False


def write_json(path, obj):
    with open(path, "w") as f:
        json.dump(obj, f)


class Quaylock:
    """One running binary. Use as a context manager."""

    def __init__(self, env=None, data_dir=None, port=None, wait=True, policy=None, settings=None,
                 raw_policy=None, raw_settings=None, as_nobody=False):
        """policy/settings are written as JSON, raw_* as given, before the start.

        as_nobody runs the binary as the unprivileged user nobody, owner of
        DATA_DIR (so that file modes bind it as they bind an operator's service
        account); the test itself must run as root then."""
        self.tmp = tempfile.mkdtemp(prefix="quaylock-e2e-")
        self.as_nobody = as_nobody
        self.data_dir = data_dir if data_dir is not None else os.path.join(self.tmp, "data")
        if data_dir is None:
            os.makedirs(self.data_dir)
        # With no port asked for, PORT=0; .port and .metrics_port are the
        # ports bound, read from the start-up lines by wait_ready().
        self.port = port
        self.metrics_port = None
        # The host of the first listening address as connections reach it.
        self.host = "127.0.0.1"
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("PORT", "LISTEN", "DEBUG", "DATA_DIR", "GEO_DISABLE", "GEO_DB",
                                 "PLUGIN_USER", "PLUGIN_PASSWORD", "USERS_FILE")}
        self.env.update({"PORT": str(port if port is not None else 0), "DATA_DIR": self.data_dir,
                         # Never reach the internet from tests.
                         "GEO_API_URL": "https://127.0.0.1:9/",
                         "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0"})
        if env:
            for k, v in env.items():
                if v is None:
                    self.env.pop(k, None)
                else:
                    self.env[k] = v
        self.wait = wait
        self.proc = None
        for path, obj, raw in ((self.policy_path(), policy, raw_policy),
                               (self.settings_path(), settings, raw_settings)):
            if obj is not None:
                write_json(path, obj)
            if raw is not None:
                with open(path, "w") as f:
                    f.write(raw)

    def policy_path(self):
        return os.path.join(self.data_dir, "proxy_ip_whitelist.json")

    def settings_path(self):
        return os.path.join(self.data_dir, "ip_whitelist_settings.json")

    def start(self, args=()):
        self.log_file = open(os.path.join(self.tmp, "stderr.log"), "w+")
        binary, preexec = os.path.abspath(BIN), None
        if self.as_nobody:
            binary, preexec = self._prepare_nobody(binary)
        self.proc = subprocess.Popen([binary, *args], env=self.env, cwd=self.tmp,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log_file, preexec_fn=preexec)
        if self.wait:
            self.wait_ready()
        return self

    def _prepare_nobody(self, binary):
        nobody = pwd.getpwnam("nobody")
        for root, dirs, files in os.walk(self.tmp):
            for name in [root] + [os.path.join(root, f) for f in files]:
                os.chown(name, nobody.pw_uid, nobody.pw_gid)
        if os.path.isdir(self.data_dir):
            os.chown(self.data_dir, nobody.pw_uid, nobody.pw_gid)
        # The build tree may lie where nobody cannot reach (under /root).
        path, reachable = binary, True
        while path != "/":
            reachable = reachable and os.stat(path).st_mode & 0o001 != 0
            path = os.path.dirname(path)
        if not reachable:
            copy = os.path.join(self.tmp, "quaylock")
            shutil.copy(binary, copy)
            os.chmod(copy, 0o755)
            binary = copy

        def drop():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
        return binary, drop

    def wait_ready(self, timeout=30):
        """Waits for the start-up lines, takes the ports from them, and waits
        until the service takes connections."""
        deadline = time.time() + timeout
        port = None
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("quaylock exited early:\n" + self.log())
            if port is None:
                port = self._startup_port()
            if port is not None:
                try:
                    with socket.create_connection((self.host, port), timeout=1):
                        self.port = port
                        return
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError("quaylock did not start listening:\n" + self.log())

    def _startup_port(self):
        """The port of the start-up lines, once they are all written (the
        Metrics line comes after the listening one); None before."""
        text = self.log()
        listening = LISTENING_LINE.search(text)
        if listening is None:
            return None
        if self.env.get("METRICS_ADDR"):
            metrics = METRICS_LINE.search(text)
            if metrics is None:
                return None
            self.metrics_port = int(metrics.group(1))
        self.host = connect_host(listening.group(1))
        return int(listening.group(2))

    def log(self):
        if not self.log_file.closed:
            self.log_file.flush()
        with open(self.log_file.name) as f:
            return f.read()

    def log_lines(self):
        """Log lines without their date-time prefix (asserting it is there)."""
        out = []
        for line in self.log().splitlines():
            if not LOG_PREFIX.match(line):
                continue  # sanitizer output and the like
            out.append(LOG_PREFIX.sub("", line, count=1))
        return out

    def signal(self, sig):
        """Sends a signal to the running binary (started by this harness)."""
        self.proc.send_signal(sig)

    def wait_log(self, predicate, timeout=30):
        """Waits until some log line (prefix removed) satisfies predicate; returns it."""
        deadline = time.time() + timeout
        while True:
            for line in self.log_lines():
                if predicate(line):
                    return line
            if time.time() > deadline:
                raise AssertionError("no such log line in:\n" + self.log())
            time.sleep(0.02)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        self.check_sanitizers()

    def check_sanitizers(self):
        """Fails the test when a ThreadSanitizer build reported anything, the
        last words of a run included (each start writes a new log)."""
        if getattr(self, "log_file", None) is None or self.log_file.closed:
            return
        text = self.log()
        if "WARNING: ThreadSanitizer" in text or "ERROR: ThreadSanitizer" in text:
            raise AssertionError("ThreadSanitizer reported:\n" + text)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        try:
            self.stop()
        finally:
            if getattr(self, "log_file", None) is not None:
                self.log_file.close()
            shutil.rmtree(self.tmp, ignore_errors=True)

    def connection(self, host=None, source=None, timeout=30):
        return http.client.HTTPConnection(host or self.host, self.port, timeout=timeout,
                                          source_address=(source, 0) if source else None)

    def request(self, method, path, body=None, headers=None, host=None, source=None):
        """One request on a new connection; returns (status, headers dict, body bytes)."""
        conn = self.connection(host, source)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            conn.close()


def new_user_conn_body(proxy_name, remote_addr):
    return json.dumps({"version": "0.1.0", "op": "NewUserConn",
                       "content": {"user": {"user": "", "metas": None, "run_id": "r"},
                                   "proxy_name": proxy_name, "proxy_type": "tcp",
                                   "remote_addr": remote_addr}}).encode()


def decide(ql, proxy_name, remote_addr):
    """Asks "/handler" as frps would; returns the decoded reply."""
    status, _, body = ql.request("POST", "/handler?op=NewUserConn&version=0.1.0",
                                 body=new_user_conn_body(proxy_name, remote_addr),
                                 headers={"Content-Type": "application/json"})
    assert status == 200, status
    return json.loads(body)


def compact(obj):
    """A JSON value as the service's replies write it: compact, keys sorted, one newline."""
    return json.dumps(obj, separators=(",", ":"), sort_keys=True).encode() + b"\n"


def err(text):
    """The body of a refusal: {"error":text,"ok":false}."""
    return compact({"error": text, "ok": False})


def wait_until(condition, what, timeout=30):
    """Polls until condition() gives a true value and returns it; fails naming
    `what` once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%ss passed without %s" % (timeout, what))
        time.sleep(0.02)


class ConsoleClient:
    """Talks to the console API like a browser: keeps the session cookie."""

    def __init__(self, ql, headers=None):
        self.ql = ql
        self.cookie = None
        self.headers = headers or {}

    def call(self, method, path, body=None, headers=None):
        """Returns (status, headers dict, body bytes); bodies other than bytes go as JSON."""
        h = dict(self.headers)
        if self.cookie:
            h["Cookie"] = "quaylock_sid=" + self.cookie
        h.update(headers or {})
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
        status, rh, data = self.ql.request(method, path, body=body, headers=h)
        set_cookie = rh.get("set-cookie", "")
        if set_cookie.startswith("quaylock_sid="):
            self.cookie = set_cookie.split(";")[0].split("=", 1)[1] or None
        return status, rh, data

    def post(self, path, body=None, headers=None):
        return self.call("POST", path, body, headers)

    def get(self, path, headers=None):
        return self.call("GET", path, None, headers)

    def json(self, method, path, body=None):
        """The decoded reply of a call that must answer 200."""
        status, _, data = self.call(method, path, body)
        assert status == 200, (status, data)
        return json.loads(data)


def signed_in(ql, body):
    """A ConsoleClient signed in with this /api/login body (it must succeed)."""
    c = ConsoleClient(ql)
    status, _, data = c.post("/api/login", body)
    assert status == 200, (status, data)
    return c


class FakeGeo:
    """The stand-in geolocation service over HTTPS on loopback, with its own CA.

    env() gives the variables that point a Quaylock at it; answer() sets the
    country of an address."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "geo",
                          "fake_geo_service.py")

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="quaylock-geo-")
        p = lambda name: os.path.join(self.tmp, name)
        with open(p("server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", p("ca.key"), "-out",
                        p("ca.pem"), "-days", "2", "-subj", "/CN=quaylock test CA", "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
        subprocess.run(["openssl", "req", *ec, "-keyout", p("server.key"), "-out",
                        p("server.csr"), "-subj", "/CN=localhost"], **quiet)
        subprocess.run(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"),
                        "-CAkey", p("ca.key"), "-CAcreateserial", "-out", p("server.pem"),
                        "-days", "2", "-extfile", p("server.ext")], **quiet)
        self.proc = subprocess.Popen(["python3", self.SCRIPT, "--cert", p("server.pem"),
                                      "--key", p("server.key")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.ca = p("ca.pem")
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait(timeout=20)
        self.proc.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self):
        return {"GEO_API_URL": "https://127.0.0.1:%d" % self.port, "SSL_CERT_FILE": self.ca,
                "SSL_CERT_DIR": None}

    def command(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def answer(self, ip, country, city="Town", status=200):
        body = json.dumps({"country_code": country, "country_name": country + "land",
                           "region": "Region", "city": city})
        self.command({"op": "route", "path": "/%s/json/" % ip, "status": status, "body": body})

    def lookups(self, ip):
        return self.command({"op": "stats", "path": "/%s/json/" % ip})["count"]
