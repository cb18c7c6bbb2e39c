#!/usr/bin/env bash
# Checks that every include between source folders follows the dependency arrows written in the
# README ("Source layout and dependency arrows"): a folder may include another only when an arrow
# path leads there. Prints each offending include and exits 1; exits 0 when the graph holds.
set -euo pipefail
cd "$(dirname "$0")/.."
# The arrows: the lines "a -> b, c" of the README's first fenced block after the section heading.
arrows=$(awk '/^## Source layout and dependency arrows/ {s=1} s && /^```/ {n++; next} s && n==1' README.md)
[ -n "$arrows" ] || { echo "check-layers: no arrows found in README.md" >&2; exit 1; }
declare -A edge
while read -r line; do
  case "$line" in *"->"*) ;; *) continue ;; esac
  from=$(echo "${line%%->*}" | tr -d ' ')
  for to in $(echo "${line#*->}" | tr ',' ' '); do edge[$from]+=" $to"; done
done <<<"$arrows"
# "below all of them": folders every other folder may use.
bottom=$(echo "$arrows" | awk '/below all of them/ {for (i=1;i<=NF;i++) if ($i!="and" && $i!="below" && $i!="all" && $i!="of" && $i!="them") print $i}' | tr '\n' ' ')
reach() { # folders reachable from $1
  local seen=" $1 " queue=("$1") cur next
  while [ ${#queue[@]} -gt 0 ]; do
    cur=${queue[0]}; queue=("${queue[@]:1}")
    for next in ${edge[$cur]:-}; do
      case "$seen" in *" $next "*) ;; *) seen+="$next "; queue+=("$next") ;; esac
    done
  done
  echo "$seen $bottom"
}
status=0
for dir in src/*/; do
  from=$(basename "$dir")
  allowed=" $(reach "$from") "
  while IFS= read -r hit; do
    file=${hit%%:*}
    to=$(echo "$hit" | sed -E 's/.*#include "([a-z_]+)\/.*/\1/')
    [ "$to" = "$from" ] && continue
    case "$allowed" in *" $to "*) ;; *) echo "$file includes $to/, which $from/ must not use"; status=1 ;; esac
  done < <(grep -Hn '#include "[a-z_]*/' "$dir"*.h "$dir"*.cpp 2>/dev/null || true)
done
exit $status
