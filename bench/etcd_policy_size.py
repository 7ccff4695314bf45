#!/usr/bin/env python3
"""How many allowlist entries one rule's key in etcd holds under etcd's
default request limit (--max-request-bytes, 1.5 MiB): the figures the
README gives. One etcd member on loopback (tests/e2e/etcd_cluster.py); for
each kind of entry, a bisection on the number of entries of a rule such
that a console change (one address added) is still taken, and the size of
the rule's key as the binary then wrote it.

Usage: etcd_policy_size.py BINARY
"""
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ["QUAYLOCK_BIN"] = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
from etcd_cluster import EtcdCluster, installed  # noqa: E402
from harness import ConsoleClient, Quaylock  # noqa: E402


def address(i):
    return "10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255)


ADDED = "2027-01-03T09:38:55.123456789Z"
LABEL = "Frankfurt am Main, Germany"
KINDS = {
    "bare address": lambda i: {"ip": address(i), "addedAt": "2027-01-03T09:38:55Z"},
    "with a geolocation label": lambda i: {"ip": address(i), "addedAt": ADDED, "location": LABEL},
    "self-service, label and expiry": lambda i: {
        "ip": address(i), "addedAt": ADDED, "location": LABEL,
        "expiresAt": "2027-01-03T17:38:55.123456789Z", "selfService": True},
}


def taken(cluster, prefix, kind, n):
    """Whether a change to a rule of n entries is taken; the key's size then."""
    policy = {"proxies": {"web": {"ipWhitelist": True, "token": "a" * 48,
                                  "ips": [KINDS[kind](i) for i in range(n - 1)]}}}
    env = {"ETCD_ENDPOINTS": cluster.endpoints(), "ETCD_PREFIX": prefix, "GEO_DISABLE": "1"}
    ql = Quaylock(env=env, policy=policy)
    try:
        try:
            ql.start()
        except RuntimeError:  # a file too large to import stops the start
            return None
        reply = ConsoleClient(ql).json("POST", "/api/ip/add",
                                       {"name": "web", "ip": "192.168.0.1"})
        if not reply.get("ok"):
            return None
        return len(cluster.get(prefix + "rules/web").encode())
    finally:
        ql.__exit__(None, None, None)


def main():
    if len(sys.argv) != 2 or not installed():
        sys.exit(__doc__)
    with EtcdCluster(members=1) as cluster:
        run = 0
        for kind in KINDS:
            # Bisect on a change being taken, not on the import.
            lo, hi, size = 100, 30000, None
            while hi - lo > 20:
                mid = (lo + hi) // 2
                run += 1
                got = taken(cluster, "/size%d/" % run, kind, mid)
                if got is not None:
                    lo, size = mid, got
                else:
                    hi = mid
            print("%-32s %6d entries fit, %8d bytes, %5.1f bytes each" %
                  (kind, lo, size, size / lo), flush=True)


if __name__ == "__main__":
    main()
