#!/usr/bin/env bash
# Load benchmark of the two hot paths ("/handler" and "/api/auth/check")
# against nginx answering a fixed 200 as the ceiling. The server is pinned to
# core 1 and wrk to core 0; runs of quaylock and nginx are interleaved.
# Prints requests/s, p50/p99 latency, server CPU time per request (from
# /proc), the ratios quaylock/nginx, and quaylock's peak RSS (VmHWM).
# Then the console's figures (bench/console.sh, listing_bench.py, and the
# console itself in Chromium, console_browser.js), the geolocation, etcd, DNS
# and hostile-client figures
# (bench/*_bench.py), instruction counts and the micro-benchmarks.
# Everything listens on loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=build/release/quaylock
DURATION=${BENCH_DURATION:-8}
CLOSE_DURATION=${BENCH_CLOSE_DURATION:-4}
CONNS=${BENCH_CONNECTIONS:-32}
SERVER_CPU=${BENCH_SERVER_CPU:-1}
CLIENT_CPU=${BENCH_CLIENT_CPU:-0}
TMP=$(mktemp -d /tmp/quaylock-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 never opened" >&2; return 1; }

# Fixtures: rule "web" with a 20-entry allowlist (data) or a 10,000-entry one
# (data10k), the matching entry last, Caddy pass on, 127.0.0.1 trusted.
mkdir -p "$TMP/data" "$TMP/data10k"
python3 - "$TMP/data" "$TMP/data10k" <<'PY'
import json, sys
for d, n in ((sys.argv[1], 20), (sys.argv[2], 10000)):
  ips = [f"10.{i // 256 % 256}.{i % 256}.0/24" if i % 2 else f"198.51.{i // 256 % 256}.{i % 256}"
         for i in range(n - 1)] if n > 20 else [f"198.51.100.{i}" for i in range(1, 20)]
  ips.append("203.0.113.20")
  json.dump({"proxies": {"web": {"ips": [{"ip": ip, "addedAt": "2026-01-01T00:00:00Z"} for ip in ips],
                               "ipWhitelist": True, "caddyAuth": True}}},
            open(f"{d}/proxy_ip_whitelist.json", "w"))
  json.dump({"strictUnlisted": False, "trustedProxies": [{"ip": "127.0.0.1"}]},
            open(f"{d}/ip_whitelist_settings.json", "w"))
PY

QL_PORT=$(free_port)
PORT=$QL_PORT DATA_DIR="$TMP/data" GEO_DISABLE=1 taskset -c "$SERVER_CPU" "$BIN" 2>"$TMP/ql.log" &
QL_PID=$!; PIDS+=("$QL_PID")
BIG_PORT=$(free_port)
PORT=$BIG_PORT DATA_DIR="$TMP/data10k" GEO_DISABLE=1 taskset -c "$SERVER_CPU" "$BIN" 2>"$TMP/big.log" &
BIG_PID=$!; PIDS+=("$BIG_PID")

NGX_PORT=$(free_port)
mkdir -p "$TMP/nginx/logs"
cat > "$TMP/nginx/nginx.conf" <<NGX
daemon off;
master_process on;
worker_processes 1;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGX_PORT;
    location / { return 200 '{"reject":false,"unchange":true}\n'; }
  }
}
NGX
taskset -c "$SERVER_CPU" nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" 2>"$TMP/nginx/stderr" &
NGX_PID=$!; PIDS+=("$NGX_PID")
wait_port "$QL_PORT"; wait_port "$NGX_PORT"; wait_port "$BIG_PORT"

# wrk scripts: the frps call and the forward-auth check, each with a done()
# that prints one machine-readable line.
DONE='
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %.1f %.1f %d\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99),
    summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end'
cat > "$TMP/handler.lua" <<LUA
wrk.method = "POST"
wrk.path = "/handler?op=NewUserConn&version=0.1.0"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["User-Agent"] = "Go-http-client/1.1"
wrk.body = '{"version":"0.1.0","op":"NewUserConn","content":{"user":{"user":"","metas":null,"run_id":"6fd3c2a4e1b0a9f8"},"proxy_name":"web","proxy_type":"tcp","remote_addr":"203.0.113.20:51234"}}'
$DONE
LUA
cat > "$TMP/auth.lua" <<LUA
wrk.method = "GET"
wrk.path = "/api/auth/check?proxy=web"
wrk.headers["X-Real-IP"] = "203.0.113.20"
wrk.headers["X-Forwarded-For"] = "203.0.113.20"
$DONE
LUA

# Sanity: both paths allow the fixtures' client.
for port in "$QL_PORT" "$BIG_PORT"; do
  curl -fsS -X POST "http://127.0.0.1:$port/handler?op=NewUserConn" -H 'Content-Type: application/json' \
    --data '{"content":{"proxy_name":"web","remote_addr":"203.0.113.20:1"}}' | grep -q '"reject":false'
  test "$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Real-IP: 203.0.113.20' "http://127.0.0.1:$port/api/auth/check?proxy=web")" = 200
done

cpu_ticks() {  # utime+stime of a process and its children (nginx workers)
  local total=0 p
  for p in "$@" $(pgrep -P "$1" 2>/dev/null || true); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
HZ=$(getconf CLK_TCK)

# run NAME PORT PID SCRIPT MODE DURATION -> "rps p50us p99us cpu_us_per_req"
run() {
  local port=$1 pid=$2 script=$3 mode=$4 dur=$5 extra=()
  [ "$mode" = close ] && extra=(-H "Connection: close")
  local before after out
  before=$(cpu_ticks "$pid")
  out=$(taskset -c "$CLIENT_CPU" wrk -t1 -c"$CONNS" -d"${dur}s" -s "$script" "${extra[@]}" "http://127.0.0.1:$port" | grep '^RESULT')
  after=$(cpu_ticks "$pid")
  read -r _ reqs dur_us p50 p99 errs <<<"$out"
  awk -v r="$reqs" -v d="$dur_us" -v p50="$p50" -v p99="$p99" -v t=$((after - before)) -v hz="$HZ" -v e="$errs" \
    'BEGIN { printf "%.0f %.0f %.0f %.2f %d\n", r / (d / 1e6), p50, p99, (t / hz) * 1e6 / (r > 0 ? r : 1), e }'
}

printf '\n%-22s %-7s %10s %9s %9s %12s %6s\n' "path" "server" "req/s" "p50 us" "p99 us" "CPU us/req" "errors"
declare -A R
for mode in keepalive close; do
  dur=$DURATION; [ "$mode" = close ] && dur=$CLOSE_DURATION
  for path in handler auth; do
    for server in quaylock nginx; do   # interleaved, same conditions
      if [ "$server" = quaylock ]; then r=$(run "$QL_PORT" "$QL_PID" "$TMP/$path.lua" "$mode" "$dur")
      else r=$(run "$NGX_PORT" "$NGX_PID" "$TMP/$path.lua" "$mode" "$dur"); fi
      R[$mode.$path.$server]=$r
      read -r rps p50 p99 cpu errs <<<"$r"
      printf '%-22s %-7s %10s %9s %9s %12s %6s\n' "$path ($mode)" "$server" "$rps" "$p50" "$p99" "$cpu" "$errs"
    done
  done
done

echo
echo "quaylock / nginx ratios (CPU per request, p99 latency):"
for mode in keepalive close; do
  for path in handler auth; do
    read -r _ _ qp99 qcpu _ <<<"${R[$mode.$path.quaylock]}"
    read -r _ _ np99 ncpu _ <<<"${R[$mode.$path.nginx]}"
    awk -v a="$qcpu" -v b="$ncpu" -v c="$qp99" -v d="$np99" -v n="$path ($mode)" \
      'BEGIN { printf "  %-22s CPU %.2fx   p99 %.2fx\n", n, a / b, (d > 0 ? c / d : 0) }'
  done
done
echo "quaylock peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$QL_PID/status)"

bash bench/console.sh

echo
BENCH_SERVER_CPU=$SERVER_CPU BENCH_CLIENT_CPU=$CLIENT_CPU python3 bench/listing_bench.py "$BIN"

echo
node bench/console_browser.js

echo
echo "10,000-entry allowlist against the 20-entry one (keep-alive, CPU per request):"
for path in handler auth; do
  r=$(run "$BIG_PORT" "$BIG_PID" "$TMP/$path.lua" keepalive "$DURATION")
  read -r rps p50 p99 cpu errs <<<"$r"
  read -r _ _ _ small _ <<<"${R[keepalive.$path.quaylock]}"
  printf '  %-10s %10s req/s %9s us p99 %8s us/req %6s errors   %.2fx the 20-entry fixture\n' \
    "$path" "$rps" "$p99" "$cpu" "$errs" "$(awk -v a="$cpu" -v b="$small" 'BEGIN { print a / b }')"
done
echo "quaylock peak RSS with 10,000 entries: $(awk '/VmHWM/ {print $2, $3}' /proc/$BIG_PID/status)"

echo
echo "Country rule from a local database (GEO_DB) against the allowlist-only rule, same server:"
mkdir -p "$TMP/datageo"
cp "$TMP/data/ip_whitelist_settings.json" "$TMP/datageo/"
python3 - "$TMP/data/proxy_ip_whitelist.json" "$TMP/datageo" <<'PY'
import json, sys
rules = json.load(open(sys.argv[1]))
rules["proxies"]["geo"] = {"allowedCountries": ["DE"], "geoRestrict": True, "caddyAuth": True}
json.dump(rules, open(sys.argv[2] + "/proxy_ip_whitelist.json", "w"))
# A city database of 16,384 networks with multilingual names, and the client's.
nets = {f"{1 + i // 128 % 200}.{i % 128 * 2}.{i // 25600 * 16}.0/20": {
    "country": {"iso_code": "DE", "names": {"en": "Germany", "de": "Deutschland", "fr": "Allemagne"}},
    "city": {"names": {"en": f"City {i}", "de": "Stadt"}},
    "subdivisions": [{"iso_code": "BE", "names": {"en": "Region"}}]} for i in range(16384)}
nets["203.0.113.0/24"] = {"country": {"iso_code": "DE", "names": {"en": "Germany"}},
                          "city": {"names": {"en": "Berlin"}}}
json.dump({"database_type": "Bench-City", "networks": nets}, open(sys.argv[2] + "/geo.json", "w"))
PY
GEO_DB_FILE=${BENCH_GEO_DB:-$TMP/datageo/bench.mmdb}
[ -n "${BENCH_GEO_DB:-}" ] || perl tests/geo/make_test_mmdb.pl "$GEO_DB_FILE" "$TMP/datageo/geo.json"
GEO_PORT=$(free_port)
PORT=$GEO_PORT DATA_DIR="$TMP/datageo" GEO_DB="$GEO_DB_FILE" taskset -c "$SERVER_CPU" "$BIN" 2>"$TMP/geo.log" &
GEO_PID=$!; PIDS+=("$GEO_PID")
wait_port "$GEO_PORT"
test "$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Real-IP: 203.0.113.20' "http://127.0.0.1:$GEO_PORT/api/auth/check?proxy=geo")" = 200
sed 's/proxy=web/proxy=geo/' "$TMP/auth.lua" > "$TMP/auth-geo.lua"
sed 's/"proxy_name":"web"/"proxy_name":"geo"/' "$TMP/handler.lua" > "$TMP/handler-geo.lua"
# Two interleaved rounds each, averaged: a busy machine moves single runs.
for path in auth handler; do
  acc=()
  for round in 1 2; do
    acc+=("$(run "$GEO_PORT" "$GEO_PID" "$TMP/$path.lua" keepalive "$DURATION")")
    acc+=("$(run "$GEO_PORT" "$GEO_PID" "$TMP/$path-geo.lua" keepalive "$DURATION")")
  done
  printf '%s\n' "${acc[@]}" | awk -v n="$path" '
    { i = (NR - 1) % 2; rps[i] += $1 / 2; p99[i] += $3 / 2; cpu[i] += $4 / 2; err[i] += $5 }
    END { printf "  %-8s allowlist %7.0f req/s %6.0f us p99 %6.2f us/req %d errors | country %7.0f req/s %6.0f us p99 %6.2f us/req %d errors | CPU %.2fx\n",
            n, rps[0], p99[0], cpu[0], err[0], rps[1], p99[1], cpu[1], err[1], cpu[1] / cpu[0] }'
done

echo
echo "Metrics on (METRICS_ADDR) against off, same rules, keep-alive CPU per request (target <= 1.03x):"
MET_PORT=$(free_port)
PORT=$MET_PORT DATA_DIR="$TMP/data" GEO_DISABLE=1 METRICS_ADDR="127.0.0.1:$(free_port)" \
  taskset -c "$SERVER_CPU" "$BIN" 2>"$TMP/metrics.log" &
MET_PID=$!; PIDS+=("$MET_PID")
wait_port "$MET_PORT"
# Two interleaved rounds each, averaged, as above.
for path in handler auth; do
  acc=()
  for round in 1 2; do
    acc+=("$(run "$QL_PORT" "$QL_PID" "$TMP/$path.lua" keepalive "$DURATION")")
    acc+=("$(run "$MET_PORT" "$MET_PID" "$TMP/$path.lua" keepalive "$DURATION")")
  done
  printf '%s\n' "${acc[@]}" | awk -v n="$path" '
    { i = (NR - 1) % 2; cpu[i] += $4 / 2; err[i] += $5 }
    END { printf "  %-8s off %6.2f us/req | on %6.2f us/req %d errors | %.3fx\n",
            n, cpu[0], cpu[1], err[0] + err[1], cpu[1] / cpu[0] }'
done

echo
echo "Geolocation (loopback fakes; targets in parentheses):"
python3 bench/geo_bench.py "$BIN"

echo
echo "etcd store (a three-member cluster on loopback; targets in parentheses):"
python3 bench/etcd_bench.py "$BIN" "$TMP/data" "$TMP"

echo
python3 bench/dns_bench.py "$BIN"

echo
echo "File store at 100,000 entries (targets in parentheses):"
python3 bench/filestore_bench.py "$BIN"

echo
echo "Hostile clients (1,000 slow 1 MiB bodies; 1,100 idle connections at 1024 descriptors):"
python3 bench/hostile_bench.py "$BIN"

echo
bash bench/count.sh

echo
echo "Micro-benchmarks:"
for b in build/release/*_bench; do
  [ -x "$b" ] || continue
  taskset -c "$SERVER_CPU" "$b" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(BM_|Benchmark|-)' || true
done
