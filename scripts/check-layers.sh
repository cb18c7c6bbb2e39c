#!/usr/bin/env bash
# Checks that every include between source folders follows the dependency arrows written in the
# README ("Source layout and dependency arrows"): a folder may include another only when an arrow
# path leads there. The folders "below all of them" are listed top down: each may use those after
# it, never one before it. The libraries CMakeLists.txt links each folder's library with
# (varnu_module DEPS) follow the same arrows. Prints each offence and exits 1; exits 0 when the
# graph holds.
# Usage: scripts/check-layers.sh [ROOT] (the tree holding README.md, CMakeLists.txt and src/;
# by default this repository).
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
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
below() { # the bottom folders after $1 in the list (all of them for a folder not in it)
  local rest=" $bottom "
  case "$rest" in *" $1 "*) echo "${rest#* $1 }" ;; *) echo "$bottom" ;; esac
}
reach() { # folders reachable from $1
  local seen=" $1 " queue=("$1") cur next
  while [ ${#queue[@]} -gt 0 ]; do
    cur=${queue[0]}; queue=("${queue[@]:1}")
    for next in ${edge[$cur]:-}; do
      case "$seen" in *" $next "*) ;; *) seen+="$next "; queue+=("$next") ;; esac
    done
  done
  echo "$seen $(below "$1")"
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
while read -r from deps; do
  [ -d "src/$from" ] || { echo "CMakeLists.txt: varnu_$from names no source folder"; status=1; continue; }
  allowed=" $(reach "$from") "
  for to in $deps; do
    case "$allowed" in *" $to "*) ;; *) echo "CMakeLists.txt links varnu_$from with varnu_$to, which $from/ must not use"; status=1 ;; esac
  done
done < <(sed -nE 's/^varnu_module\(varnu_([a-z]+) .*DEPS (.*)\)$/\1 \2/p' CMakeLists.txt |
  sed -E 's/varnu_//g; s/[a-z]+::[a-z]+//g')
exit $status
