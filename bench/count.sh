#!/usr/bin/env bash
# Instructions per decision, counted by callgrind (repeatable, unlike
# timings on a shared machine). Needs the release build (make release).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/release/decision_count
OUT=$(mktemp /tmp/quaylock-callgrind.XXXXXX)
trap 'rm -f "$OUT"' EXIT
calls=$(valgrind --tool=callgrind --callgrind-out-file="$OUT" --toggle-collect='*decideOnce*' \
  "$BIN" 2>/dev/null | awk '{print $1}')
total=$(awk '/^summary:/ {print $2}' "$OUT")
echo "instructions per decision (20-entry allowlist, allow): $((total / calls))"
