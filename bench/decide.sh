#!/usr/bin/env bash
# What -r spends where nothing can be found, old binary beside new in one run: the tree (default:
# the first 20 directories of /usr/include in name order, links followed) is archived with the
# default options and no record, then copies are damaged with bit errors at a rate (ber1e-4) or
# with a share of their 4 KiB sectors zeroed (sectors5 = 5%), seeded. Each binary repairs each
# copy on THREADS threads (default 4) with its own extra options (OLD_ARGS, default
# "--time-budget 5"; NEW_ARGS, default none); the table shows the files brought back bit for bit
# and the seconds, and, for the new binary, the entries not searched (erased, or beyond the
# searches at the archive's bit error rate). Beside them par2 on the same damage: a tar of the
# tree with par2 create -r5, the tar damaged alike (same rate, or the same share of sectors),
# par2 repair, then the files tar extracts from it that are the originals (PEER=0 leaves it out).
#   bench/decide.sh OLD_BIN NEW_BIN [KINDS] [SEEDS]
#   (needs python3; KINDS default "ber1e-4 ber1e-5 sectors5")
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OLD_BIN NEW_BIN [KINDS] [SEEDS]" >&2; exit 1; }
old=$(realpath "$1")
new=$(realpath "$2")
kinds=${3:-"ber1e-4 ber1e-5 sectors5"}
seeds=${4:-1}
threads=${THREADS:-4}
old_args=${OLD_ARGS---time-budget 5}
new_args=${NEW_ARGS-}
command -v python3 >/dev/null || { echo "decide: python3 is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree"
for d in $(ls -d /usr/include/*/ | sort | head -20); do cp -aL "$d" "$work/tree/" 2>/dev/null || true; done
cd "$work"
"$new" -c -y tree a.varnu >/dev/null
echo "tree: $(find tree -type f | wc -l) files, archive $(stat -c %s a.varnu) bytes, $threads threads"
echo "old: $old $old_args"
echo "new: $new $new_args"

cat >damage.py <<'PY'
import random, sys
kind, seed, src, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
b = bytearray(open(src, 'rb').read())
rng = random.Random(seed)
if kind.startswith('ber'):
    for _ in range(max(1, round(float(kind[3:]) * 8 * len(b)))):
        bit = rng.randrange(8 * len(b))
        b[bit // 8] ^= 0x80 >> (bit % 8)
elif kind.startswith('sectors'):
    n = len(b) // 4096
    for s in rng.sample(range(n), max(1, round(n * float(kind[7:]) / 100))):
        b[s * 4096:(s + 1) * 4096] = bytes(4096)
open(out, 'wb').write(b)
PY

cat >count.py <<'PY'
import os, sys
tree, out, n = sys.argv[1], sys.argv[2], 0
for root, _, names in os.walk(tree):
    for name in names:
        p = os.path.join(root, name)
        q = os.path.join(out, p)
        if os.path.isfile(q) and not os.path.islink(q):
            with open(p, 'rb') as f1, open(q, 'rb') as f2:
                n += f1.read() == f2.read()
print(n)
PY

peer=${PEER:-1}
command -v par2 >/dev/null || peer=0
if [ "$peer" != 0 ]; then
  tar cf t.orig tree
  cp t.orig t.tar
  par2 create -q -q -r5 -n1 t.tar >/dev/null
  mv t.tar t.clean
fi

echo "| damage | seed | old files | old s | new files | new s | new not searched | par2 files | par2 s |"
echo "|---|---|---|---|---|---|---|---|---|"
for kind in $kinds; do
  for seed in $(seq 1 "$seeds"); do
    python3 damage.py "$kind" "$seed" a.varnu d.varnu
    rm -rf oo on
    t0=$(date +%s.%N)
    # shellcheck disable=SC2086
    "$old" -r --threads "$threads" $old_args d.varnu oo >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    # shellcheck disable=SC2086
    "$new" -r --threads "$threads" $new_args d.varnu on >new.out 2>&1 || true
    t2=$(date +%s.%N)
    p_files=- p_secs=-
    if [ "$peer" != 0 ]; then
      python3 damage.py "$kind" "$seed" t.clean t.tar
      rm -rf po && mkdir po
      t3=$(date +%s.%N)
      par2 repair -q -q t.tar.par2 >/dev/null 2>&1 || true
      t4=$(date +%s.%N)
      tar xf t.tar -C po 2>/dev/null || true
      p_files=$(python3 count.py tree po) p_secs=$(printf '%.1f' "$(echo "$t4 - $t3" | bc)")
      rm -f t.tar.1 t.tar.[0-9]*
    fi
    printf '| %s | %s | %s | %.1f | %s | %.1f | %s | %s | %s |\n' "$kind" "$seed" \
      "$(python3 count.py tree oo)" "$(echo "$t1 - $t0" | bc)" \
      "$(python3 count.py tree on)" "$(echo "$t2 - $t1" | bc)" \
      "$(grep -c '^  not searched' new.out || true)" "$p_files" "$p_secs"
  done
done
