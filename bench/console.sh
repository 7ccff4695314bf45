#!/usr/bin/env bash
# Load benchmark of the console API: the listing of 1,000 rules of 10 entries
# each (labels stored, so no lookups), and /api/ip/add + /api/ip/remove pairs
# against a 1,000-rule policy, each a full atomic save of the policy file.
# Prints requests/s and server CPU time per request. Loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=build/release/quaylock
DURATION=${BENCH_DURATION:-8}
CONNS=${BENCH_CONNECTIONS:-32}
SERVER_CPU=${BENCH_SERVER_CPU:-1}
CLIENT_CPU=${BENCH_CLIENT_CPU:-0}
TMP=$(mktemp -d /tmp/quaylock-bench-console.XXXXXX)
QL_PID=
cleanup() {
  [ -n "$QL_PID" ] && kill "$QL_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 never opened" >&2; return 1; }

mkdir -p "$TMP/data"
python3 - "$TMP/data" <<'PY'
import json, sys
rules = {}
for r in range(1000):
    ips = [{"ip": f"10.{r // 250}.{r % 250}.{i}", "addedAt": "2026-01-01T00:00:00Z",
            "location": "Town, Region, Country"} for i in range(10)]
    rules[f"proxy-{r:04d}"] = {"ips": ips, "ipWhitelist": True, "token": f"{r:048x}"}
json.dump({"proxies": rules}, open(f"{sys.argv[1]}/proxy_ip_whitelist.json", "w"))
PY

PORT=$(free_port)
PORT=$PORT DATA_DIR="$TMP/data" GEO_DISABLE=1 taskset -c "$SERVER_CPU" "$BIN" 2>"$TMP/ql.log" &
QL_PID=$!
wait_port "$PORT"

DONE='
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %d\n", summary.requests, summary.duration,
    summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end'
cat > "$TMP/list.lua" <<LUA
wrk.method = "GET"
wrk.path = "/api/list"
$DONE
LUA
# Requests alternate: add an address to a rule, then remove it again; both
# change the policy, so each is a full save of the file.
cat > "$TMP/edit.lua" <<LUA
local n = 0
request = function()
  n = n + 1
  local k = math.floor((n - 1) / 2)
  local path = (n % 2 == 1) and "/api/ip/add" or "/api/ip/remove"
  local body = string.format('{"name":"proxy-%04d","ip":"192.0.2.%d"}', k % 1000, k % 250)
  return wrk.format("POST", path, {["Content-Type"] = "application/json"}, body)
end
$DONE
LUA

test "$(curl -s "http://127.0.0.1:$PORT/api/list" | head -c 11)" = '{"rules":[{'

HZ=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
run() {  # SCRIPT CONNS -> "rps cpu_us_per_req errors"
  local before after out reqs dur_us errs
  before=$(cpu_ticks "$QL_PID")
  out=$(taskset -c "$CLIENT_CPU" wrk -t1 -c"$2" -d"${DURATION}s" -s "$1" "http://127.0.0.1:$PORT" | grep '^RESULT')
  after=$(cpu_ticks "$QL_PID")
  read -r _ reqs dur_us errs <<<"$out"
  awk -v r="$reqs" -v d="$dur_us" -v t=$((after - before)) -v hz="$HZ" -v e="$errs" \
    'BEGIN { printf "%.0f %.1f %d\n", r / (d / 1e6), (t / hz) * 1e6 / (r > 0 ? r : 1), e }'
}

printf '\n%-34s %10s %12s %6s\n' "console API" "req/s" "CPU us/req" "errors"
read -r rps cpu errs <<<"$(run "$TMP/list.lua" 4)"
printf '%-34s %10s %12s %6s\n' "/api/list (1000 rules x 10)" "$rps" "$cpu" "$errs"
read -r rps cpu errs <<<"$(run "$TMP/edit.lua" "$CONNS")"
printf '%-34s %10s %12s %6s\n' "/api/ip/add + /api/ip/remove" "$rps" "$cpu" "$errs"
