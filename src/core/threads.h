// The threads of the service: each one, what runs on it, and what it may
// wait on. A thread that is not here is a bug; one that waits on what its
// row does not allow is too. The names are what `ps -L` and
// /proc/PID/task/*/comm show (base/thread_name.h); docs/threads.md has the
// same table for operators.
//
// name             count        runs                                  may wait on
// ---------------  -----------  ------------------------------------  --------------------------
// quaylock (main)  1            start-up (files or etcd keys read,    anything: the disk, etcd,
//                               sockets bound); then waits in         the drain, joining the
//                               Service::serve(); after SIGTERM or    others
//                               SIGINT drains the requests under way
//                               (5 s), then stops everything
// ql-io            one per      the HTTP server: connections and      nothing: locks held for a
//                  usable CPU   handlers (coroutines); decisions      copy or a count (an audit
//                               take no lock                          line is only queued)
// ql-metrics       1 with       the metrics server's connections:     as ql-io
//                  METRICS_ADDR /metrics, /healthz, /readyz
// ql-metrics-wait  1 with       http::Server::run() of the metrics    the metrics server's stop
//                  METRICS_ADDR server
// ql-signals       1            SIGTERM, SIGINT: a log line, then     nothing (the log line)
//                               Service::requestShutdown(); SIGHUP:
//                               hands the reload to ql-reload
// ql-reload        1            the files' hand-edit check each       the store's writer lock,
//                               second, GEO_DB's each minute, the     the disk
//                               SIGHUP reload (audit file reopened),
//                               the sign-in regulation's tick
// ql-store-write   1, at the    the store's group commits: edits      the writer lock, the disk,
//                  first change under the writer lock, the commit,    etcd (through ql-etcd)
//                               the publish
// ql-blocking      2, at first  offload(): console changes that call  the store's writer, the
//                  use          Store::update(), audit file reads,    disk
//                               etcd's calls of the store's reload;
//                               the audit file's appends, in order
// ql-reading       1, at first  the console's reads of the whole      nothing (runs at nice 10)
//                  use          policy (listings, explanations)
// ql-etcd          1 with       the etcd client: calls, watches,      nothing: etcd is awaited,
//                  ETCD_        the health monitor, the shared        locks held for a copy
//                  ENDPOINTS    sessions, sign-ins and audit lines
// ql-geo-https     1 with the   libcurl's multi handle: geolocation   its sockets (curl_multi_poll)
//                  online       lookups (libcurl's short-lived
//                  service      resolver threads carry its name)
// ql-dns           1            c-ares: the DNS name entries          its sockets (poll)
// ql-dynamic       1            DNS names to the resolver, answers    the store's writer lock
//                               and expiries compiled in, expired     and writer, the disk
//                               entries swept
// ql-notify        1 with       notifications posted to the           its receivers (libcurl, a
//                  NOTIFY_URLS  webhooks, retries after their pause   time-out per attempt)
//
// Every background coroutine (co_spawn that nobody awaits) completes with
// base::logFailure, so that what escapes it is logged. Lock contracts are
// written with base/thread_annotations.h and checked by Clang.
#ifndef QUAYLOCK_CORE_THREADS_H_
#define QUAYLOCK_CORE_THREADS_H_
#endif  // QUAYLOCK_CORE_THREADS_H_
