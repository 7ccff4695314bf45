#!/usr/bin/env bash
# Instructions counted by callgrind (repeatable, unlike
# timings on a shared machine): per decision, and per request of the whole
# server against nginx. Needs the release build (make release-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/release/decision_count
OUT=$(mktemp /tmp/quaylock-callgrind.XXXXXX)
trap 'rm -f "$OUT"' EXIT
# Instructions per decideOnce() call of decision_count run with "$@".
per_decision() {
  local calls total
  calls=$(valgrind --tool=callgrind --callgrind-out-file="$OUT" --toggle-collect='*decide*Once*' \
    "$BIN" "$@" 2>/dev/null | awk '{print $1}')
  total=$(awk '/^summary:/ {print $2}' "$OUT")
  echo $((total / calls))
}
echo "instructions per decision (20-entry allowlist, allow): $(per_decision)"
literal=$(per_decision literal)
dynamic=$(per_decision dynamic)
echo "instructions per decision, 11,000 entries written literally: $literal"
echo "  the same as 1,000 DNS names and 10,000 expiring entries:   $dynamic" \
  "($(python3 -c "print(f'{$dynamic / $literal:.3f}')")x)"
auth=$(per_decision auth)
hosts=$(per_decision hosts)
read=$(per_decision hosts-read)
echo "instructions per forward-auth decision naming its rule, 10,000 hosts listed: $auth"
echo "  the rule chosen by its host instead:                       $hosts" \
  "($(python3 -c "print(f'{$hosts / $auth:.3f}')")x)"
echo "  the same with the host read from its header value:         $read" \
  "($(python3 -c "print(f'{$read / $auth:.3f}')")x)"
echo
python3 bench/server_count.py "$(dirname "$BIN")/quaylock" 2000
