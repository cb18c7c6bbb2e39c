#!/usr/bin/env bash
# Whole-archive damage, -d beside -r: the tree (default: the first 20 directories of
# /usr/include in name order) is archived with the default options, and again with
# --recovery 5, then copies are damaged over all their bytes (headers, paths and the archive
# header included): bit errors at 1e-6 and 1e-5, one flipped bit in one entry header chosen at
# random, a zeroed run of 4% of the file, 1% of its 4 KiB sectors zeroed, and the last 1% cut
# off, three seeds each. A file counts only when it comes back bit for bit under its own name.
# The table shows, per trial, the files -d, -r --level 0 and -r bring back and the files whose
# entries are whole in the damaged copy (for one header bit: all but that entry); every trial
# checks that -r brings back every file -d does and -d every file -r brings back at L0, and
# with the record that -d brings back every file.
#   bench/damage.sh [TREE] [SEEDS]    (needs python3; VARNU=binary; R_OPTS: more options of -r,
#   such as --time-budget 10 on a loaded machine)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
varnu=${VARNU:-$here/build/release/varnu}
seeds=${2:-3}
command -v python3 >/dev/null || { echo "damage: python3 is missing" >&2; exit 1; }
[ -x "$varnu" ] || { echo "damage: build varnu first ($varnu)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree"
if [ $# -ge 1 ] && [ -n "$1" ]; then
  cp -a "$1" "$work/tree/"
else
  for d in $(ls -d /usr/include/*/ | sort | head -20); do cp -aL "$d" "$work/tree/" 2>/dev/null || true; done
fi
cd "$work"
files=$(find tree -type f | wc -l)
"$varnu" -c -y tree a.varnu >/dev/null
"$varnu" -c -y --recovery 5 tree b.varnu >/dev/null
echo "tree: $files files, archive $(stat -c %s a.varnu) bytes, with --recovery 5 $(stat -c %s b.varnu) bytes"

cat >damage.py <<'PY'
import random, struct, sys
kind, seed, src, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
b = bytearray(open(src, 'rb').read())
rng = random.Random(seed)
# Entry headers, walked from the sound archive: (offset, end, is a file) of each entry.
entries, pos = [], 16
while struct.unpack_from('<H', b, pos)[0] != 0:
    n = struct.unpack_from('<H', b, pos)[0]
    stored = struct.unpack_from('<Q', b, pos + 14)[0]
    entries.append((pos, pos + 80 + n + stored, not b[pos + 4] & 0x02))
    pos += 80 + n + stored
whole = sum(1 for e in entries if e[2])
if kind.startswith('ber'):
    rate = float(kind[3:])
    for _ in range(max(1, round(rate * 8 * len(b)))):
        bit = rng.randrange(8 * len(b))
        b[bit // 8] ^= 0x80 >> (bit % 8)
elif kind == 'header':
    at, _, is_file = rng.choice(entries)
    bit = rng.randrange(8 * 80)
    b[at + bit // 8] ^= 0x80 >> (bit % 8)
    whole -= 1 if is_file else 0
elif kind == 'cut':
    cut = len(b) - len(b) // 100
    whole = sum(1 for s, e, f in entries if f and e <= cut)
    b = b[:cut]
elif kind == 'zero4%':
    n = len(b) * 4 // 100
    at = rng.randrange(len(b) - n)
    b[at:at + n] = bytes(n)
    whole = sum(1 for s, e, f in entries if f and (e <= at or s >= at + n))
elif kind == 'sectors1%':
    sectors = (len(b) + 4095) // 4096
    hit = rng.sample(range(sectors), max(1, sectors // 100))
    for k in hit:
        b[k * 4096:(k + 1) * 4096] = bytes(len(b[k * 4096:(k + 1) * 4096]))
    whole = sum(1 for s, e, f in entries
                if f and not any(k * 4096 < e and (k + 1) * 4096 > s for k in hit))
open(out, 'wb').write(b)
print(whole)
PY

cat >count.py <<'PY'
import os, sys
tree, out = sys.argv[1], sys.argv[2]
good = set()
for root, _, names in os.walk(tree):
    for name in names:
        p = os.path.join(root, name)
        q = os.path.join(out, p)
        if os.path.isfile(q) and not os.path.islink(q):
            with open(p, 'rb') as f1, open(q, 'rb') as f2:
                if f1.read() == f2.read():
                    good.add(p)
print(' '.join(sorted(good)))
PY

fails=0
echo "| archive | damage | seed | files whole | -d | -r L0 | -r | -r >= -d >= -r L0 | -d s | -r s |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for arc in a b; do
  for kind in ber1e-6 ber1e-5 header zero4% sectors1% cut; do
    for seed in $(seq 1 "$seeds"); do
      whole=$(python3 damage.py "$kind" "$seed" $arc.varnu d.varnu)
      rm -rf od or0 or
      t0=$(date +%s.%N)
      "$varnu" -d -y d.varnu od >/dev/null 2>&1 || true
      t1=$(date +%s.%N)
      "$varnu" -r ${R_OPTS:-} d.varnu or >/dev/null 2>&1 || true
      t2=$(date +%s.%N)
      "$varnu" -r --level 0 d.varnu or0 >/dev/null 2>&1 || true
      python3 count.py tree od | tr ' ' '\n' | sed '/^$/d' | sort >d.good
      python3 count.py tree or | tr ' ' '\n' | sed '/^$/d' | sort >r.good
      python3 count.py tree or0 | tr ' ' '\n' | sed '/^$/d' | sort >r0.good
      nd=$(wc -l <d.good)
      nr=$(wc -l <r.good)
      nr0=$(wc -l <r0.good)
      sup=yes
      if comm -23 d.good r.good | grep -q . || comm -13 d.good r0.good | grep -q .; then
        sup=no; fails=$((fails + 1))
      fi
      # With the record, every file comes back from -d.
      if [ $arc = b ] && [ "$nd" -ne "$files" ]; then
        sup="$sup, not all"; fails=$((fails + 1))
      fi
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f |\n' \
        "$([ $arc = a ] && echo plain || echo 'recovery 5')" "$kind" "$seed" "$whole" "$nd" "$nr0" "$nr" "$sup" \
        "$(echo "$t1 - $t0" | bc)" "$(echo "$t2 - $t1" | bc)"
      [ "$kind" = cut ] && break
    done
  done
done
[ "$fails" -eq 0 ] || { echo "damage: $fails trial(s) missed a target" >&2; exit 1; }
