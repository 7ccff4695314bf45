#!/usr/bin/env python3
"""The etcd store's benchmark: a three-member etcd cluster on loopback
(tests/e2e/etcd_cluster.py) and instances of the binary given its members.

1. Propagation A -> B: a change through A's console API (an address added
   to a rule, then removed again, in turn), timed from A's answer until B's
   /handler decides by it (B asked in a loop on one keep-alive connection);
   p50 and p99 over the changes (target: p99 under 1 s, p50 well under
   100 ms).
2. Change throughput through one instance: clients each changing a rule of
   their own through one instance's console API, changes per second, with
   the etcd store and with the file store.
3. The hot paths with the etcd store against the file store, same rules:
   wrk against /handler and /api/auth/check (the wrk scripts of run.sh),
   interleaved rounds, the server's CPU time per request (target: the etcd
   store's at most 1.02 times the file store's: decisions never touch etcd);
   and, repeatable on a busy machine, the whole server's user-space
   instructions per request counted by callgrind (bench/server_count.py).

Then, on a cluster of etcd's defaults but for what README.md's etcd section
tells operators to set (its auto-compaction settings): the request limit of
1.5 MiB, 128 operations per transaction and the 2 GiB quota stay. The
layout the binary writes (the whole policy in one key, or a key per rule)
is learnt from the keys it creates on an empty prefix.

4. Starts on two policies: 10,000 rules of 5 entries each, given as files
   and imported by the binary on an empty prefix, then a second instance on
   the filled prefix; and 1,000 rules holding 100,000 entries in all, one
   of them of 10 entries, written into etcd first in the binary's layout
   (when etcd refuses to hold it so, the binary is given the files). For
   each start the time from the launch until /readyz answers 200, the RSS
   then, and whether changes are taken; a start that fails is a figure
   ("did not start: <why>"), not a failure of the benchmark.
5. A change to the 10-entry rule of the 100,000-entry policy, an address
   added and removed again in turn through the console API: the bytes
   etcd's members received from clients per change (its
   etcd_network_client_grpc_received_bytes_total, summed over the members;
   target under 4 KiB) and the median time of a change (target <= 5 ms).
6. 10,000 such changes, one after another on one connection (about 2 ms
   each on loopback): how much each member's database grew (etcdctl
   endpoint status's DB SIZE; target: the largest under 64 MiB). Bounded
   to 150 s; a run stopped early gives the growth at its rate.

7. A sign-in during an outage, every member stopped: the time /api/login
   takes to answer (503), first while the instance does not know yet
   that etcd is away (target: under 1 s; the session write's bound is
   0.9 s),
   then once it does (target: well under 10 ms), max and median.

Usage: etcd_bench.py BINARY DATA_DIR WRK_SCRIPT_DIR [--changes N]
       etcd_bench.py BINARY --scale-only [--scale-changes N]
       etcd_bench.py BINARY --outage-only
"""
import argparse
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from etcd_cluster import EtcdCluster, b64, installed  # noqa: E402
import server_count  # noqa: E402

SERVER_CPU = os.environ.get("BENCH_SERVER_CPU", "1")
CLIENT_CPU = os.environ.get("BENCH_CLIENT_CPU", "0")
DURATION = os.environ.get("BENCH_DURATION", "8")
CONNS = os.environ.get("BENCH_CONNECTIONS", "32")


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Service:
    def __init__(self, binary, data_dir, env, pin=True):
        self.port = free_port()
        self.tmp = tempfile.mkdtemp(prefix="quaylock-etcd-bench-")
        self.log = open(os.path.join(self.tmp, "stderr.log"), "w")
        full = {**os.environ, "PORT": str(self.port), "DATA_DIR": data_dir, "GEO_DISABLE": "1",
                **env}
        args = ["taskset", "-c", SERVER_CPU, binary] if pin else [binary]
        self.proc = subprocess.Popen(args, env=full, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.time() + 30
        while True:
            try:
                http.client.HTTPConnection("127.0.0.1", self.port, timeout=1).connect()
                break
            except OSError:
                if self.proc.poll() is not None or time.time() > deadline:
                    raise RuntimeError("quaylock did not start: " + open(self.log.name).read())
                time.sleep(0.05)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def post(conn, path, body):
    conn.request("POST", path, body=json.dumps(body),
                 headers={"Content-Type": "application/json", "Host": "127.0.0.1"})
    r = conn.getresponse()
    data = r.read()
    assert r.status == 200, (r.status, data)
    return json.loads(data)


def allowed(conn, proxy, ip):
    reply = post(conn, "/handler?op=NewUserConn&version=0.1.0",
                 {"content": {"proxy_name": proxy, "remote_addr": ip + ":1000"}})
    return not reply["reject"]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def propagation(a, b, changes):
    ca = http.client.HTTPConnection("127.0.0.1", a.port, timeout=30)
    cb = http.client.HTTPConnection("127.0.0.1", b.port, timeout=30)
    post(ca, "/api/rule/add", {"name": "prop", "ips": ["198.51.100.1"], "ipWhitelist": True})
    while not allowed(cb, "prop", "198.51.100.1"):
        pass
    ip = "198.51.100.77"
    took = []
    for i in range(changes):
        add = i % 2 == 0
        reply = post(ca, "/api/ip/add" if add else "/api/ip/remove", {"name": "prop", "ip": ip})
        assert reply.get("ok"), reply
        acknowledged = time.perf_counter()
        while allowed(cb, "prop", ip) != add:
            pass
        took.append(time.perf_counter() - acknowledged)
    ms = [t * 1000 for t in took]
    print(f"  propagation A->B over {changes} changes: p50 {percentile(ms, 50):.1f} ms, "
          f"p99 {percentile(ms, 99):.1f} ms, max {max(ms):.1f} ms "
          f"(targets: p99 < 1000 ms, typically < 100 ms)")


def throughput(service, clients=4, seconds=5.0):
    counts = [0] * clients
    stop = time.monotonic() + seconds

    def client(n):
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
        name = f"load-{n}"
        post(conn, "/api/rule/add", {"name": name, "ips": [], "ipWhitelist": True})
        i = 0
        while time.monotonic() < stop:
            ip = f"10.{n}.{i // 250 % 250}.{i % 250}"
            reply = post(conn, "/api/ip/add", {"name": name, "ip": ip})
            assert reply.get("ok"), reply
            post(conn, "/api/ip/remove", {"name": name, "ip": ip})
            counts[n] += 2
            i += 1

    begin = time.monotonic()
    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / (time.monotonic() - begin)


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wrk(service, script):
    before = cpu_ticks(service.proc.pid)
    out = subprocess.run(["taskset", "-c", CLIENT_CPU, "wrk", "-t1", f"-c{CONNS}", f"-d{DURATION}s",
                          "-s", script, f"http://127.0.0.1:{service.port}"],
                         capture_output=True, text=True, check=True).stdout
    after = cpu_ticks(service.proc.pid)
    line = next(l for l in out.splitlines() if l.startswith("RESULT"))
    _, requests, duration_us, p50, p99, errors = line.split()
    hz = os.sysconf("SC_CLK_TCK")
    return {"rps": int(requests) / (int(duration_us) / 1e6),
            "cpu_us": (after - before) / hz * 1e6 / max(1, int(requests)), "errors": int(errors)}


def received_bytes(cluster):
    total = 0.0
    for url in cluster.urls():
        with urllib.request.urlopen(url + "/metrics", timeout=10) as r:
            for line in r.read().decode().splitlines():
                if line.startswith("etcd_network_client_grpc_received_bytes_total"):
                    total += float(line.split()[-1])
    return total


# What README.md's etcd section tells operators to set on every member; the
# scale cluster keeps etcd's defaults for everything else (the 1.5 MiB
# request limit and the 2 GiB quota among them).
README_ETCD_ARGS = ["--auto-compaction-mode=periodic", "--auto-compaction-retention=1h"]
ADDED = "2026-12-01T10:00:00Z"
CHANGED_IP = "198.51.100.77"
PROBE = "/probe/"
KEY_SAFE = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-")


class DidNotStart(Exception):
    pass


class Instance:
    """The binary on etcd, with a metrics listener for /readyz; launched at
    once, timed by wait_ready() from the launch until /readyz answers 200."""

    def __init__(self, binary, data_dir, env):
        # Held together, so that the two are not the same port.
        with socket.socket() as one, socket.socket() as two:
            one.bind(("127.0.0.1", 0))
            two.bind(("127.0.0.1", 0))
            self.port, self.metrics_port = one.getsockname()[1], two.getsockname()[1]
        self.tmp = tempfile.mkdtemp(prefix="quaylock-etcd-scale-")
        self.log_path = os.path.join(self.tmp, "stderr.log")
        full = {**os.environ, "PORT": str(self.port), "DATA_DIR": data_dir, "GEO_DISABLE": "1",
                "METRICS_ADDR": f"127.0.0.1:{self.metrics_port}", **env}
        with open(self.log_path, "w") as log:
            self.launched = time.perf_counter()
            self.proc = subprocess.Popen([binary], env=full, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log)

    def wait_ready(self, timeout):
        """Seconds from the launch until /readyz answered 200."""
        last = "no answer"
        while True:
            if self.proc.poll() is not None:
                raise DidNotStart(self.why_stopped())
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.metrics_port, timeout=2)
                conn.request("GET", "/readyz")
                reply = conn.getresponse()
                body = reply.read().decode(errors="replace").strip()
                conn.close()
                if reply.status == 200:
                    return time.perf_counter() - self.launched
                last = f"{reply.status} {body}"
            except (OSError, http.client.HTTPException):
                pass
            if time.perf_counter() - self.launched > timeout:
                raise DidNotStart(f"/readyz not 200 within {timeout} s (last: {last})")
            time.sleep(0.01)

    def why_stopped(self):
        """The line that says why the start stopped (the first "not starting"
        one, else the first), without its time stamp."""
        with open(self.log_path, errors="replace") as f:
            lines = [re.sub(r"^\d{4}-\d\d-\d\dT[0-9:.]+Z ", "", l.rstrip()) for l in f if l.strip()]
        said = [l for l in lines if l.startswith("not starting")] or lines
        return said[0] if said else f"exited with status {self.proc.returncode}, nothing logged"

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            kib = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        return kib / 1024

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def launch(binary, data_dir, env, timeout=120):
    """A started instance and the figures of its start ("started in 1.23 s,
    RSS 45.6 MiB"), or None and "did not start: <why>". The ports were free
    when picked, not held: when another program took one meanwhile, the
    binary is launched again on new ones."""
    for attempt in range(3):
        instance = Instance(binary, data_dir, env)
        try:
            took = instance.wait_ready(timeout)
            return instance, f"started in {took:.2f} s, RSS {instance.rss_mib():.1f} MiB"
        except DidNotStart as e:
            instance.close()
            why = str(e)
            if "address already in use" not in why:
                break
    return None, f"did not start: {why}"


def change(conn, add, rule, ip=CHANGED_IP):
    """An address added to a rule or removed through the console API: None
    when taken, else what was answered."""
    conn.request("POST", "/api/ip/add" if add else "/api/ip/remove",
                 body=json.dumps({"name": rule, "ip": ip}),
                 headers={"Content-Type": "application/json", "Host": "127.0.0.1"})
    reply = conn.getresponse()
    data = reply.read()
    try:
        answer = json.loads(data)
    except ValueError:
        answer = {}
    if reply.status == 200 and answer.get("ok"):
        return None
    return f"{reply.status} {answer.get('error') or data[:200].decode(errors='replace')}"


def changes_taken(instance, rule):
    """Whether an address added to the rule and removed again are both
    taken, and the figure that says so."""
    conn = http.client.HTTPConnection("127.0.0.1", instance.port, timeout=60)
    try:
        why = change(conn, True, rule) or change(conn, False, rule)
    except (OSError, http.client.HTTPException) as e:
        why = f"no answer: {e}"
    finally:
        conn.close()
    return why is None, "changes taken" if why is None else f"change refused: {why}"


def rule_key(prefix, name):
    """Layout 2's key of a rule: bytes other than letters, digits and . _ - as %XX."""
    return prefix + "rules/" + "".join(chr(b) if b in KEY_SAFE else "%%%02X" % b
                                       for b in name.encode())


def etcd_put(cluster, pairs):
    """Writes (key, value) pairs in transactions of at most 100 keys and
    1 MiB (etcd's defaults allow 128 and 1.5 MiB); None, or etcd's refusal."""
    batches, batch, size = [], [], 0
    for key, value in pairs:
        if batch and (len(batch) == 100 or size + len(value) > 1 << 20):
            batches.append(batch)
            batch, size = [], 0
        batch.append({"requestPut": {"key": b64(key), "value": b64(value)}})
        size += len(value)
    batches.append(batch)
    for ops in batches:
        try:
            status, reply = cluster.call(0, "/v3/kv/txn", {"success": ops})
        except OSError as e:
            return str(e)
        if status != 200:
            return reply.get("message") or reply.get("error") or f"status {status}"
    return None


def probe_layout(binary, cluster):
    """The layout the binary writes ("1", "2", or why it is not known),
    learnt from the keys it creates when it imports a one-rule policy on an
    empty prefix; and the values it gave the keys other than the rules'
    ({"settings": ..., ...}), to be written as they are."""
    data = tempfile.mkdtemp(prefix="quaylock-etcd-scale-probe-")
    try:
        with open(os.path.join(data, "proxy_ip_whitelist.json"), "w") as f:
            json.dump({"proxies": {"probe": {"ips": [], "ipWhitelist": True}}}, f)
        instance, said = launch(binary, data, {"ETCD_ENDPOINTS": cluster.endpoints(),
                                               "ETCD_PREFIX": PROBE})
        if instance is None:
            return f"unknown (on a one-rule policy it {said})", {}
        instance.close()
    finally:
        shutil.rmtree(data, ignore_errors=True)
    found = {k: cluster.get(PROBE + k) for k in ("layout", "policy", "settings")}
    found = {k: v for k, v in found.items() if v is not None}
    layout = "2" if found.get("layout") == "2" else "1" if "policy" in found else \
        f"unknown (it wrote neither {PROBE}layout nor {PROBE}policy)"
    if layout == "1":
        del found["policy"]  # the probe's rules
    return layout, found


def write_policy(cluster, prefix, layout, proxies, fixed):
    """The policy written into etcd as the binary keeps it, with the other
    keys probe_layout found (the probe's prefix in them made this one); None,
    or why not."""
    if layout == "2":
        pairs = [(rule_key(prefix, name), json.dumps(rule)) for name, rule in proxies.items()]
    elif layout == "1":
        pairs = [(prefix + "policy", json.dumps({"proxies": proxies}))]
    else:
        return "its layout is not known"
    # The rules first: the layout's own keys (its marker among them) make
    # the prefix one the binary starts on.
    return etcd_put(cluster, pairs + [(prefix + k, v.replace(PROBE, prefix))
                                      for k, v in fixed.items()])


def large_rules(rules=1000, entries=100_000, small=10):
    """The rule "small" of small entries, and rules - 1 rules sharing the
    other entries."""
    each, more = divmod(entries - small, rules - 1)
    proxies = {"small": {"ips": [{"ip": f"192.0.2.{k}", "addedAt": ADDED} for k in range(small)],
                         "ipWhitelist": True}}
    for r in range(rules - 1):
        proxies[f"rule-{r:04d}"] = {
            "ips": [{"ip": f"10.{r // 256}.{r % 256}.{k}", "addedAt": ADDED}
                    for k in range(each + (r < more))],
            "token": f"{r:048x}", "ipWhitelist": True}
    return proxies


def many_rules(rules=10_000, entries=5):
    return {f"rule-{r:05d}": {"ips": [{"ip": f"10.{r // 256}.{r % 256}.{k}", "addedAt": ADDED}
                                      for k in range(entries)],
                              "token": f"{r:048x}", "ipWhitelist": True}
            for r in range(rules)}


def policy_dir(proxies):
    data = tempfile.mkdtemp(prefix="quaylock-etcd-scale-data-")
    if proxies is not None:
        with open(os.path.join(data, "proxy_ip_whitelist.json"), "w") as f:
            json.dump({"proxies": proxies}, f)
    return data


def db_sizes(cluster):
    """Each member's database size (etcdctl endpoint status's DB SIZE), once
    two readings 0.2 s apart agree: a member writes its database in batches."""
    last = None
    for _ in range(15):
        sizes = [int(cluster.status(i)["dbSize"]) for i in range(cluster.count)]
        if sizes == last:
            break
        last = sizes
        time.sleep(0.2)
    return sizes


def small_rule_changes(cluster, instance, n):
    """Measurement 5; its figures."""
    conn = http.client.HTTPConnection("127.0.0.1", instance.port, timeout=60)
    ms = []
    before = received_bytes(cluster)
    try:
        for i in range(n):
            begun = time.perf_counter()
            why = change(conn, i % 2 == 0, "small")
            ms.append((time.perf_counter() - begun) * 1000)
            if why is not None:
                return f"change {i + 1} refused: {why}"
    except (OSError, http.client.HTTPException) as e:
        return f"no answer to change {len(ms)}: {e}"
    finally:
        conn.close()
    sent = (received_bytes(cluster) - before) / n
    return (f"{sent:,.0f} bytes to etcd per change (target < 4 KiB), median "
            f"{statistics.median(ms):.2f} ms (target <= 5 ms) over {n} changes")


def database_growth(cluster, instance, n, bound):
    """Measurement 6; its figures. Sequential, on one connection, for at
    most bound seconds."""
    conn = http.client.HTTPConnection("127.0.0.1", instance.port, timeout=60)
    before = db_sizes(cluster)
    begun = time.monotonic()
    done, stopped = 0, None
    try:
        while done < n:
            if time.monotonic() - begun > bound:
                stopped = f"stopped at the {bound:.0f} s bound"
                break
            why = change(conn, done % 2 == 0, "small")
            if why is not None:
                stopped = f"change {done + 1} refused: {why}"
                break
            done += 1
    except (OSError, http.client.HTTPException) as e:
        stopped = f"no answer to change {done + 1}: {e}"
    finally:
        conn.close()
    took = time.monotonic() - begun
    grown = max(a - b for a, b in zip(db_sizes(cluster), before))
    figures = (f"etcd's database grew {grown / 2**20:.1f} MiB (largest of the members; "
               f"{grown / max(done, 1):,.0f} bytes per change) in {took:.0f} s")
    if stopped is None:
        return f"{done:,} such changes, in turn, one client: {figures} (target < 64 MiB)"
    at_rate = grown / max(done, 1) * n / 2**20
    return (f"{done:,} of {n:,} such changes ({stopped}): {figures}; {n:,} at that rate "
            f"{at_rate:.1f} MiB (target < 64 MiB)")


def started(binary, data_dir, env, rules, running):
    """launch() on a policy of the given rules, then whether the instance
    lets in an address of the last one (so that the whole policy is in
    force) and takes changes to the first; a started instance goes into
    running. Answers the instance (or None), whether changes were taken,
    and the figures."""
    instance, said = launch(binary, data_dir, env)
    if instance is None:
        return None, False, said
    running.append(instance)
    last = next(reversed(rules))
    conn = http.client.HTTPConnection("127.0.0.1", instance.port, timeout=60)
    try:
        if not allowed(conn, last, rules[last]["ips"][-1]["ip"]):
            said += f", rule {last} not in force"
    except (OSError, http.client.HTTPException, AssertionError) as e:
        said += f", no decision on rule {last}: {e}"
    finally:
        conn.close()
    taken, figure = changes_taken(instance, next(iter(rules)))
    return instance, taken, f"{said}, {figure}"


def scale(binary, changes=10_000, bound=150.0, timed=200):
    """Measurements 4 to 6."""
    with EtcdCluster(members=3, args=README_ETCD_ARGS) as cluster:
        layout, fixed = probe_layout(binary, cluster)
        print(f"  scale: three members, etcd's defaults but {' '.join(README_ETCD_ARGS)} (as "
              f"README.md asks); the binary writes layout {layout}",
              flush=True)
        many = {"ETCD_ENDPOINTS": cluster.endpoints(), "ETCD_PREFIX": "/many/"}
        large = {"ETCD_ENDPOINTS": cluster.endpoints(), "ETCD_PREFIX": "/large/"}
        rules = large_rules()
        refused = write_policy(cluster, large["ETCD_PREFIX"], layout, rules, fixed)
        # A policy etcd refuses to hold so is given to the binary as files
        # instead, so that its own words say why it cannot start on it.
        ten_thousand = many_rules()
        dirs = [policy_dir(ten_thousand), policy_dir(None), policy_dir(rules if refused else None)]
        running = []
        try:
            name = "10,000 rules of 5 entries"
            first, _, said = started(binary, dirs[0], many, ten_thousand, running)
            print(f"    {name}, imported from files on an empty prefix: {said}", flush=True)
            if first is None:
                said = "not measured (the first did not start)"
            else:
                _, _, said = started(binary, dirs[1], many, ten_thousand, running)
            print(f"    {name}, a second instance on the filled prefix: {said}", flush=True)
            for instance in running:
                instance.close()
            running.clear()

            how = "written into etcd first" if not refused else \
                f"not written into etcd ({refused}), so imported from files"
            instance, taken, said = started(binary, dirs[2], large, rules, running)
            print(f"    100,000 entries in 1,000 rules, {how}: {said}", flush=True)
            print("    a change to its 10-entry rule: " +
                  (small_rule_changes(cluster, instance, timed) if taken else "not measured"),
                  flush=True)
            print("    " + (database_growth(cluster, instance, changes, bound) if taken
                            else f"{changes:,} such changes: not measured"), flush=True)
        finally:
            for instance in running:
                instance.close()
            for d in dirs:
                shutil.rmtree(d, ignore_errors=True)


def outage_signin(binary, known=20):
    """Measurement 7 on a cluster of its own."""
    with EtcdCluster(members=3) as cluster:
        data = tempfile.mkdtemp(prefix="quaylock-etcd-bench-data-")
        env = {"ETCD_ENDPOINTS": cluster.endpoints(), "ETCD_PREFIX": "/outage/",
               "PLUGIN_USER": "admin", "PLUGIN_PASSWORD": "pw"}
        service = Service(binary, data, env, pin=False)
        try:
            def sign_in():
                conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
                started = time.monotonic()
                conn.request("POST", "/api/login", body=b'{"username":"admin","password":"pw"}',
                             headers={"Content-Type": "application/json", "Host": "127.0.0.1"})
                r = conn.getresponse()
                r.read()
                took = time.monotonic() - started
                conn.close()
                return r.status, took

            def store_knows():
                with open(service.log.name) as f:
                    return "policy store unavailable: " in f.read()

            assert sign_in()[0] == 200
            cluster.stop_all()
            before, after = [], []
            deadline = time.time() + 60
            while not store_knows() and time.time() < deadline:
                status, took = sign_in()
                if not store_knows():
                    before.append((status, took))
            while len(after) < known:
                after.append(sign_in())
            for name, got in (("before the instance knows", before),
                              ("once it knows", after)):
                if not got:
                    print(f"  sign-in during an etcd outage, {name}: none measured")
                    continue
                times = [t for _, t in got]
                statuses = sorted({s for s, _ in got})
                print(f"  sign-in during an etcd outage, {name}: {len(got)} sign-ins, status "
                      f"{statuses}, max {max(times) * 1000:.0f} ms, median "
                      f"{statistics.median(times) * 1000:.1f} ms")
        finally:
            service.close()
            shutil.rmtree(data, ignore_errors=True)
            cluster.start_all()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("data_dir", nargs="?",
                        help="the rules and settings of the hot-path fixture")
    parser.add_argument("scripts", nargs="?",
                        help="directory of run.sh's handler.lua and auth.lua")
    parser.add_argument("--changes", type=int, default=1000, help="changes timed for propagation")
    parser.add_argument("--scale-only", "--large-only", action="store_true",
                        help="measurements 4 to 6 alone")
    parser.add_argument("--scale-changes", type=int, default=10_000,
                        help="changes of measurement 6")
    parser.add_argument("--outage-only", action="store_true", help="measurement 7 alone")
    args = parser.parse_args()
    if not (args.scale_only or args.outage_only) and (args.data_dir is None or
                                                        args.scripts is None):
        parser.error("DATA_DIR and WRK_SCRIPT_DIR are needed unless --scale-only or --outage-only")
    if not installed():
        print("  etcd is not installed (Debian packages etcd-server, etcd-client): skipped")
        return
    if args.outage_only:
        outage_signin(args.binary)
        return
    if args.scale_only:
        scale(args.binary, args.scale_changes)
        return
    with EtcdCluster(members=3) as cluster:
        etcd = {"ETCD_ENDPOINTS": cluster.endpoints()}
        services = []
        try:
            dirs = [tempfile.mkdtemp(prefix="quaylock-etcd-bench-data-") for _ in range(4)]
            for d in dirs:
                for name in ("proxy_ip_whitelist.json", "ip_whitelist_settings.json"):
                    shutil.copy(os.path.join(args.data_dir, name), d)
            # The files are imported by the first instance.
            a = Service(args.binary, dirs[0], etcd, pin=False)
            b = Service(args.binary, dirs[1], etcd, pin=False)
            services += [a, b]
            propagation(a, b, args.changes)
            b.close()
            services.remove(b)

            files = Service(args.binary, dirs[2], {}, pin=False)
            services.append(files)
            on_etcd = throughput(a)
            on_files = throughput(files)
            print(f"  change throughput through one instance (4 clients): etcd store "
                  f"{on_etcd:.0f} changes/s, file store {on_files:.0f} changes/s")
            a.close()
            files.close()
            services.clear()

            # Hot paths: same rules, one server at a time on the server core.
            hot_files = Service(args.binary, dirs[3], {})
            hot_etcd = Service(args.binary, dirs[3], {**etcd, "ETCD_PREFIX": "/hot/"})
            services += [hot_files, hot_etcd]
            print("  hot paths, etcd store against file store (keep-alive, CPU per request, "
                  "two interleaved rounds; target <= 1.02x):")
            for path in ("handler", "auth"):
                script = os.path.join(args.scripts, path + ".lua")
                got = {"files": [], "etcd": []}
                for _ in range(2):
                    got["files"].append(wrk(hot_files, script))
                    got["etcd"].append(wrk(hot_etcd, script))
                cpu = {k: statistics.mean(r["cpu_us"] for r in v) for k, v in got.items()}
                rps = {k: statistics.mean(r["rps"] for r in v) for k, v in got.items()}
                errors = sum(r["errors"] for v in got.values() for r in v)
                print(f"    {path:8} files {cpu['files']:6.2f} us/req {rps['files']:8.0f} req/s | "
                      f"etcd {cpu['etcd']:6.2f} us/req {rps['etcd']:8.0f} req/s | "
                      f"{errors} errors | {cpu['etcd'] / cpu['files']:.3f}x")
            for s in services:
                s.close()
            services.clear()
            if shutil.which("valgrind"):
                instructions(args.binary, dirs[3], etcd)
        finally:
            for s in services:
                s.close()
            for d in dirs:
                shutil.rmtree(d, ignore_errors=True)
    scale(args.binary, args.scale_changes)
    outage_signin(args.binary)


def instructions(binary, data_dir, etcd, n=2000):
    cases = [(p, False) for p in ("handler", "auth")]
    tmp = tempfile.mkdtemp(prefix="quaylock-etcd-count-")
    try:
        counted = {}
        for name, extra in (("files", {}), ("etcd", {**etcd, "ETCD_PREFIX": "/count/"})):
            port = server_count.free_port()
            env = dict(os.environ, PORT=str(port), DATA_DIR=data_dir, GEO_DISABLE="1", **extra)
            counted[name] = server_count.count([os.path.abspath(binary)], port, env, tmp, name, n,
                                               cases)
        print(f"  whole-server instructions per request (callgrind, {n} keep-alive requests):")
        for case in cases:
            files, on_etcd = counted["files"][case], counted["etcd"][case]
            print(f"    {case[0]:8} files {files:8,.0f} | etcd {on_etcd:8,.0f} | "
                  f"{on_etcd / files:.3f}x")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
