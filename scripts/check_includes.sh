#!/usr/bin/env bash
# Fails when a file under src/ includes a room it may not depend on. Rooms
# depend only on the rooms listed for them here, never on one above them:
# core wires the features together, and no feature includes core.
# docs/rooms.md says what each room is for and holds the same table.
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A MAY=(
  [base]=""
  [json]="base"
  [http]="base"
  [reply]="base json http"
  [addr]="base"
  [dns]="base addr"
  [etcd]="base json http"
  [store]="base json addr dns etcd"
  [geo]="base json addr reply"
  [web]="base http"
  [requests]="base addr throttle"
  [access]="base json http reply addr dns store geo web requests"
  [check]="base store geo access"
  [throttle]="base addr"
  [accounts]="base json"
  [audit]="base json store"
  [dynamic]="base dns store audit"
  [admin]="base json http reply addr dns store geo web access throttle accounts audit requests"
  [replica]="base json etcd admin throttle accounts audit requests"
  [selfservice]="base json http reply addr dns store geo throttle audit"
  [notify]="base json"
  [ops]="base http reply dns etcd store geo access throttle audit admin notify"
  [core]="base json http addr dns store etcd geo web access check throttle accounts audit admin dynamic replica selfservice notify ops requests"
)

status=0
for dir in */; do
  room=${dir%/}
  if [ -z "${MAY[$room]+set}" ]; then
    echo "check_includes: src/$room is not a known room; add it to scripts/check_includes.sh" >&2
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^#include "([a-z_]+)\/.*/\1/' <<<"$text")
    [ "$target" = "$room" ] && continue
    case " ${MAY[$room]} " in
      *" $target "*) ;;
      *)
        echo "src/$file:$line: $room may not include $target: $text" >&2
        status=1
        ;;
    esac
  done < <(grep -Hn '^#include "[a-z_]*/' "$room"/*.h "$room"/*.cc 2>/dev/null || true)
done
# The table in docs/rooms.md is the one newcomers read: it must say the same.
while IFS='|' read -r _ room _ may _; do
  room=$(xargs <<<"$room")
  may=$(xargs <<<"$may")
  [ "$may" = "—" ] && may=""
  if [ "${MAY[$room]-unknown}" != "$may" ]; then
    echo "check_includes: docs/rooms.md's row for $room says \"$may\", this table \"${MAY[$room]-(no row)}\"" >&2
    status=1
  fi
done < <(grep -E '^\| [a-z]+ \|' ../docs/rooms.md | grep -v '^| room |')
[ "$(grep -E '^\| [a-z]+ \|' ../docs/rooms.md | grep -vc '^| room |')" -eq "${#MAY[@]}" ] || {
  echo "check_includes: docs/rooms.md and this table list different rooms" >&2
  status=1
}
[ $status -eq 0 ] && echo "check_includes: every room includes only the rooms below it"
exit $status
