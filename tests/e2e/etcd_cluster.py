"""A real etcd cluster for end-to-end tests.

EtcdCluster starts members of Debian's etcd (3.4) on free loopback ports in
a temporary directory, waits until each answers healthy by polling, and
stops each by its PID. The leader is found through the gateway's
/v3/maintenance/status. Members elect quickly (50 ms heartbeats) so that
failover tests stay short.

    with EtcdCluster(members=3) as cluster:
        env = {"ETCD_ENDPOINTS": cluster.endpoints()}
        cluster.kill(cluster.leader())
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

ETCD = shutil.which("etcd")
ETCDCTL = shutil.which("etcdctl")


def installed():
    """Whether the etcd and etcdctl programs are there (Debian's etcd-server, etcd-client)."""
    return ETCD is not None and ETCDCTL is not None


def b64(text):
    return base64.b64encode(text.encode() if isinstance(text, str) else text).decode()


def _free_ports(n):
    """n ports the kernel handed out, held together so that none comes twice."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


class EtcdCluster:
    """Members m1..mN; use as a context manager (stops them all and removes the directory)."""

    def __init__(self, members=3, args=()):
        """args: more command-line options for every member."""
        if not installed():
            raise RuntimeError("etcd is not installed (Debian packages etcd-server, etcd-client)")
        self.tmp = tempfile.mkdtemp(prefix="quaylock-etcd-")
        self.count = members
        self.args = list(args)
        self._pick_ports()
        self.procs = [None] * members
        self.logs = [None] * members
        self.password = None
        self.paused = set()

    def _pick_ports(self):
        ports = _free_ports(2 * self.count)
        self.client_ports = ports[0::2]
        self.peer_ports = ports[1::2]
        self.initial = ",".join(f"{self.name(i)}=http://127.0.0.1:{self.peer_ports[i]}"
                                for i in range(self.count))

    def name(self, i):
        return f"m{i + 1}"

    def url(self, i):
        return f"http://127.0.0.1:{self.client_ports[i]}"

    def urls(self):
        return [self.url(i) for i in range(self.count)]

    def endpoints(self):
        """ETCD_ENDPOINTS for every member."""
        return ",".join(self.urls())

    def pid(self, i):
        return self.procs[i].pid if self.procs[i] is not None else None

    def running(self, i):
        return self.procs[i] is not None and self.procs[i].poll() is None

    # Starting and stopping

    def start(self, attempts=5):
        """Starts a new cluster. The ports were free when picked, not held:
        when another program took one meanwhile, the cluster starts again
        on new ones."""
        for attempt in range(attempts):
            for i in range(self.count):
                self._spawn(i)
            try:
                for i in range(self.count):
                    self.wait_healthy(i)
                return self
            except RuntimeError as e:
                if "address already in use" not in str(e) or attempt + 1 == attempts:
                    raise
                self._abandon()
        return self

    def _abandon(self):
        """Ends the members of a start that failed, by PID, and forgets
        their data and logs, so that the next start is a new cluster."""
        for i, proc in enumerate(self.procs):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
            self.procs[i] = None
            if self.logs[i] is not None:
                self.logs[i].close()
                self.logs[i] = None
                os.remove(os.path.join(self.tmp, f"{self.name(i)}.log"))
            shutil.rmtree(os.path.join(self.tmp, self.name(i)), ignore_errors=True)
        self._pick_ports()

    def _spawn(self, i):
        peer = f"http://127.0.0.1:{self.peer_ports[i]}"
        args = [ETCD, f"--name={self.name(i)}", f"--data-dir={self.tmp}/{self.name(i)}",
                f"--listen-client-urls={self.url(i)}", f"--advertise-client-urls={self.url(i)}",
                f"--listen-peer-urls={peer}", f"--initial-advertise-peer-urls={peer}",
                f"--initial-cluster={self.initial}", "--initial-cluster-state=new",
                "--initial-cluster-token=quaylock-test", "--heartbeat-interval=50",
                "--election-timeout=500", "--logger=zap", "--log-outputs=stderr", *self.args]
        if self.logs[i] is None:
            self.logs[i] = open(os.path.join(self.tmp, f"{self.name(i)}.log"), "a")
        self.procs[i] = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                         stdout=self.logs[i], stderr=self.logs[i])

    def wait_healthy(self, i, timeout=30):
        """Polls the member's /health until it says true (it has a leader)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.procs[i].poll() is not None:
                raise RuntimeError(f"{self.name(i)} exited:\n" + self.log(i))
            try:
                with urllib.request.urlopen(self.url(i) + "/health", timeout=2) as r:
                    if json.load(r).get("health") == "true":
                        return
            except (OSError, ValueError):
                pass
            time.sleep(0.02)
        raise RuntimeError(f"{self.name(i)} did not become healthy:\n" + self.log(i))

    def stop(self, i):
        """SIGTERM to the member's PID; waits for it to exit."""
        self._signal(i, signal.SIGTERM)

    def kill(self, i):
        """SIGKILL to the member's PID, as in a crash."""
        self._signal(i, signal.SIGKILL)

    def pause(self, i):
        """SIGSTOP to the member's PID: it keeps its connections open and
        answers nothing, as a member whose packets are dropped."""
        os.kill(self.procs[i].pid, signal.SIGSTOP)
        self.paused.add(i)

    def resume(self, i):
        """SIGCONT to a paused member's PID."""
        if i in self.paused:
            os.kill(self.procs[i].pid, signal.SIGCONT)
            self.paused.discard(i)

    def _signal(self, i, sig):
        proc = self.procs[i]
        if proc is None:
            return
        self.resume(i)  # a stopped process would not act on the signal
        if proc.poll() is None:
            os.kill(proc.pid, sig)
            proc.wait()
        self.procs[i] = None

    def restart(self, i):
        """Starts a stopped member again on its data and ports; waits until healthy."""
        self.stop(i)
        self._spawn(i)
        self.wait_healthy(i)

    def stop_all(self):
        for i in range(self.count):
            self.stop(i)

    def start_all(self):
        """Starts every stopped member again on its data and ports (together,
        since none has a leader until a majority runs); waits until healthy."""
        stopped = [i for i in range(self.count) if not self.running(i)]
        for i in stopped:
            self._spawn(i)
        for i in stopped:
            self.wait_healthy(i)

    def etcdctl(self, *args):
        """Runs etcdctl against the running members; its standard output."""
        endpoints = ",".join(self.url(i) for i in range(self.count) if self.running(i))
        done = subprocess.run([ETCDCTL, f"--endpoints={endpoints}", *args], check=True,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                              env={**os.environ, "ETCDCTL_API": "3"})
        return done.stdout.decode()

    # Asking the members

    def call(self, i, path, body, token=None):
        """POSTs JSON to a member's gateway; (status, decoded reply)."""
        req = urllib.request.Request(self.url(i) + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        if token is None and self.password is not None:
            token = self.token(i)
        if token:
            req.add_header("Authorization", token)
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, json.load(r)
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

    def token(self, i):
        status, reply = self.call(i, "/v3/auth/authenticate",
                                  {"name": "root", "password": self.password}, token="")
        if status != 200:
            raise RuntimeError(f"authenticate: {reply}")
        return reply["token"]

    def status(self, i):
        status, reply = self.call(i, "/v3/maintenance/status", {})
        return reply if status == 200 else None

    def leader(self, timeout=30):
        """Index of the member all running members name as leader, once they agree."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            named, ids = set(), {}
            try:
                for i in range(self.count):
                    if not self.running(i):
                        continue
                    s = self.status(i)
                    if s is None or "leader" not in s:
                        named.add(None)
                        continue
                    named.add(s["leader"])
                    ids[s["header"]["member_id"]] = i
            except OSError:
                named.add(None)
            if len(named) == 1 and None not in named:
                leader = named.pop()
                if leader in ids:
                    return ids[leader]
            time.sleep(0.02)
        raise RuntimeError("no leader agreed on")

    def revision(self):
        i = next(i for i in range(self.count) if self.running(i))
        status, reply = self.call(i, "/v3/kv/range", {"key": b64("\0")})
        return int(reply["header"]["revision"])

    def get(self, key):
        """The value of a key (str), or None."""
        i = next(i for i in range(self.count) if self.running(i))
        _, reply = self.call(i, "/v3/kv/range", {"key": b64(key)})
        kvs = reply.get("kvs", [])
        return base64.b64decode(kvs[0].get("value", "")).decode() if kvs else None

    def get_prefix(self, prefix):
        """Every key starting with prefix: {key: value} (str)."""
        i = next(i for i in range(self.count) if self.running(i))
        end = prefix[:-1] + chr(ord(prefix[-1]) + 1)
        _, reply = self.call(i, "/v3/kv/range", {"key": b64(prefix), "range_end": b64(end)})
        return {base64.b64decode(kv["key"]).decode(): base64.b64decode(kv.get("value", "")).decode()
                for kv in reply.get("kvs", [])}

    def rules(self, prefix):
        """The rules kept under <prefix>rules/, one key each: {name: rule}."""
        start = prefix + "rules/"
        return {urllib.parse.unquote(key[len(start):]): json.loads(value)
                for key, value in self.get_prefix(start).items()}

    def put(self, key, value):
        i = next(i for i in range(self.count) if self.running(i))
        status, reply = self.call(i, "/v3/kv/put", {"key": b64(key), "value": b64(value)})
        if status != 200:
            raise RuntimeError(f"put {key}: {reply}")
        return int(reply["header"]["revision"])

    def compact(self, revision=None):
        """Compacts the key space up to revision (default: the current one)."""
        revision = revision if revision is not None else self.revision()
        i = next(i for i in range(self.count) if self.running(i))
        status, reply = self.call(i, "/v3/kv/compaction",
                                  {"revision": str(revision), "physical": True})
        if status != 200:
            raise RuntimeError(f"compact to {revision}: {reply}")
        return revision

    def enable_auth(self, password):
        """User root (role root) with the password, and authentication on, via etcdctl."""
        endpoint = self.url(next(i for i in range(self.count) if self.running(i)))
        for args in (["user", "add", "root", f"--new-user-password={password}"],
                     ["role", "add", "root"], ["user", "grant-role", "root", "root"],
                     ["auth", "enable"]):
            subprocess.run([ETCDCTL, f"--endpoints={endpoint}", *args], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, env={**os.environ, "ETCDCTL_API": "3"})
        self.password = password

    def log(self, i):
        path = os.path.join(self.tmp, f"{self.name(i)}.log")
        with open(path) as f:
            return f.read()[-4000:]

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.__exit__()
            raise

    def __exit__(self, *exc):
        self.stop_all()
        for f in self.logs:
            if f is not None:
                f.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
