#!/usr/bin/env bash
# Google Benchmarks of two builds side by side, in one run: the BCH, payload and repair
# benchmark programs of OLD_BUILD and NEW_BUILD (their build/release directories) take turns,
# REPS rounds of each, and the table shows every benchmark's median time (old, new) and the
# ratio new / old. The repair cases on more than one thread are left out (EXCLUDE, a Python
# regex; FILTER picks the names to run).
#   scripts/compare-bench.sh OLD_BUILD NEW_BUILD [REPS]    (needs python3)
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OLD_BUILD NEW_BUILD [REPS]" >&2; exit 1; }
old=$(realpath "$1")
new=$(realpath "$2")
reps=${3:-5}
filter=${FILTER:-.}
exclude=${EXCLUDE:-'^BM_Repair\w*/(?!1/)'}
command -v python3 >/dev/null || { echo "compare-bench: python3 is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
programs=(bench_bch bench_bch_decode bench_payload bench_repair)
for p in "${programs[@]}"; do
  for b in "$old" "$new"; do
    [ -x "$b/bench/$p" ] || { echo "compare-bench: $b/bench/$p is missing" >&2; exit 1; }
  done
done
# Google Benchmark's filter is a plain regex without look-ahead: pick the names here.
for p in "${programs[@]}"; do
  "$new/bench/$p" --benchmark_list_tests | python3 -c '
import re, sys
pat, out = re.compile(sys.argv[1]), re.compile(sys.argv[2])
names = [l.strip() for l in sys.stdin if pat.search(l.strip()) and not out.search(l.strip())]
print("^(" + "|".join(re.escape(n) for n in names) + ")$" if names else "^$")' "$filter" "$exclude" >"$work/$p.filter"
done
for round in $(seq 1 "$reps"); do
  for p in "${programs[@]}"; do
    [ "$(cat "$work/$p.filter")" = '^$' ] && continue # nothing of it picked
    for side in old new; do
      dir=$old; [ $side = new ] && dir=$new
      "$dir/bench/$p" --benchmark_filter="$(cat "$work/$p.filter")" --benchmark_format=json \
        >"$work/$side.$p.$round.json" 2>/dev/null
    done
  done
done
python3 - "$work" "$reps" "${programs[@]}" <<'PY'
import json, statistics, sys
work, reps, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
times = {}
for side in ('old', 'new'):
    for p in programs:
        for r in range(1, reps + 1):
            try:
                runs = json.load(open(f'{work}/{side}.{p}.{r}.json'))['benchmarks']
            except (OSError, ValueError):
                continue
            for b in runs:
                if b.get('run_type', 'iteration') != 'iteration':
                    continue
                scale = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}[b['time_unit']]
                key = (p, b['name'])
                times.setdefault(key, {'old': [], 'new': []})[side].append(b['real_time'] * scale)
def fmt(s):
    for unit, f in (('s', 1.0), ('ms', 1e-3), ('us', 1e-6), ('ns', 1e-9)):
        if s >= f:
            return f'{s / f:.3g} {unit}'
    return f'{s / 1e-9:.3g} ns'
print(f'| benchmark | old median | new median | new / old |')
print('|---|---|---|---|')
worst = 0.0
for (p, name), t in times.items():
    if not t['old'] or not t['new']:
        continue
    o, n = statistics.median(t['old']), statistics.median(t['new'])
    worst = max(worst, n / o)
    print(f'| {name} | {fmt(o)} | {fmt(n)} | {n / o:.3f} |')
print(f'\nmedians of {reps} rounds, old and new taking turns; highest ratio {worst:.3f}')
PY
