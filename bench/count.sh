#!/usr/bin/env bash
# Instructions counted by callgrind (repeatable, unlike
# timings on a shared machine): per decision, and per request of the whole
# server against nginx. Needs the release build (make release-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/release/decision_count
OUT=$(mktemp /tmp/quaylock-callgrind.XXXXXX)
trap 'rm -f "$OUT"' EXIT
calls=$(valgrind --tool=callgrind --callgrind-out-file="$OUT" --toggle-collect='*decideOnce*' \
  "$BIN" 2>/dev/null | awk '{print $1}')
total=$(awk '/^summary:/ {print $2}' "$OUT")
echo "instructions per decision (20-entry allowlist, allow): $((total / calls))"

echo
python3 bench/server_count.py "$(dirname "$BIN")/quaylock" 2000
