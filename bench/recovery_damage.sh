#!/usr/bin/env bash
# Recovery record against damage, beside tar | lzip + par2 at the same overhead. The tree is
# copied (default: the first 20 directories of /usr/include in name order); varnu -c
# --recovery P and tar | lzip -6 with par2 sized to the same number of bytes are damaged alike
# over their whole bytes (the peer's .tar.lz and .par2 files taken as one run of bytes, in that
# order), three seeds per kind, then varnu -r and par2 repair + lzip -cd | tar -x bring back
# what they can; a file counts only when its bytes are exact under its own name.
#   bench/recovery_damage.sh [TREE] [P] [SEEDS] [PAR2_BLOCK]  (needs lzip, par2, python3;
#   VARNU=binary; PAR2_BLOCK defaults to the record's block size). RECORD_BLOCK=B rewrites
#   the record with blocks of B bytes (bench/record_reblock beside VARNU); KINDS="ber1e-4 ..."
#   runs only those damage kinds; PEER=0 leaves the peer out; THREADS=N runs -r on N threads. Each varnu cell is the files
#   back, and with BLOCKS=1 also the record's data blocks damaged:left after healing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
varnu=${VARNU:-$here/build/release/varnu}
pct=${2:-5}
seeds=${3:-3}
pblock=${4:-}
kinds=${KINDS:-ber1e-5 run4 sectors1 cut1 pathbit ber1e-4}
reblock=${REBLOCK:-$(dirname "$varnu")/bench/record_reblock}
for tool in lzip par2 python3 tar; do
  command -v "$tool" >/dev/null || { echo "recovery_damage: $tool is missing" >&2; exit 1; }
done
[ -x "$varnu" ] || { echo "recovery_damage: build varnu first ($varnu)" >&2; exit 1; }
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
"$varnu" -c -y --recovery "$pct" tree a.varnu >/dev/null
if [ -n "${RECORD_BLOCK:-}" ]; then "$reblock" a.varnu "$RECORD_BLOCK"; fi
if [ -z "$pblock" ]; then pblock=$("$varnu" -i a.varnu | sed -n 's/^recovery record:.*block size \([0-9]*\)$/\1/p'); fi
"$varnu" -c -y tree plain.varnu >/dev/null
tar cf - tree | lzip -6 >t.tar.lz
asize=$(stat -c %s a.varnu)
psize=$(stat -c %s plain.varnu)
record=$((asize - psize))
lsize=$(stat -c %s t.tar.lz)
# par2 at the same overhead (recovery files and index together), in blocks of PAR2_BLOCK bytes: the largest
# count of recovery blocks whose files stay within the bytes wanted (par2's index grows with
# the count too, so the count is searched for).
if [ "${PEER:-1}" != 0 ]; then
  want=$(python3 -c "print(int($lsize * $record / $psize))")
  par_for() { rm -f t.tar.lz*.par2; par2 create -q -q -s"$pblock" -c"$1" -n1 t.tar.lz >/dev/null; }
  lo=1 hi=$((want / pblock + 1))
  while [ $lo -lt $hi ]; do
    mid=$(((lo + hi + 1) / 2))
    par_for "$mid"
    if [ "$(cat t.tar.lz*.par2 | wc -c)" -le "$want" ]; then lo=$mid; else hi=$((mid - 1)); fi
  done
  count=$lo
  par_for "$count"
  parsize=$(cat t.tar.lz*.par2 | wc -c)
  r="c$count"
  ls t.tar.lz*.par2 >parfiles
else
  count=0 parsize=0
fi
echo "tree: $files files; block $pblock; varnu $psize B + record $record B ($(python3 -c "print(f'{$record/$psize*100:.2f}')")%)," \
  "tar.lz $lsize B + par2 $parsize B ($(python3 -c "print(f'{$parsize/$lsize*100:.2f}')")%, -s$pblock -c$count)"

cat >damage.py <<'EOF'
import random, sys
kind, seed, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
paths = sys.argv[4:]
data = bytearray()
sizes = []
for p in paths:
    b = open(p, 'rb').read(); sizes.append(len(b)); data += b
rng = random.Random(seed)
n = len(data)
if kind.startswith('ber'):
    rate = float(kind[3:])
    flips = int(n * 8 * rate)
    for _ in range(flips):
        bit = rng.randrange(n * 8); data[bit // 8] ^= 1 << (bit % 8)
elif kind == 'run4':
    length = n * 4 // 100; at = rng.randrange(n - length); data[at:at + length] = bytes(length)
elif kind == 'sectors1':
    sectors = n // 4096
    for s in rng.sample(range(sectors), max(1, sectors // 100)):
        data[s * 4096:(s + 1) * 4096] = bytes(4096)
elif kind == 'cut1':
    data = data[:n - n // 100]
elif kind == 'pathbit':
    # A bit of the stored path of a random entry (varnu only).
    pos, offsets = 16, []
    while True:
        length = data[pos] | data[pos + 1] << 8
        if length == 0: break
        stored = int.from_bytes(data[pos + 14:pos + 22], 'little')
        offsets.append((pos + 80, length)); pos += 80 + length + stored
    start, length = offsets[rng.randrange(len(offsets))]
    i = start + rng.randrange(length); data[i] ^= 1 << rng.randrange(7)
at = 0
for p, size in zip(paths, sizes):
    piece = data[at:at + size]; at += size
    name = out + '/' + p.split('/')[-1]
    if piece or at <= len(data): open(name, 'wb').write(piece)
EOF
cat >count.py <<'EOF'
import os, sys
orig, got = sys.argv[1], sys.argv[2]
good = 0
for root, _, names in os.walk(orig):
    for name in names:
        a = os.path.join(root, name)
        b = os.path.join(got, os.path.relpath(a, os.path.dirname(orig)))
        try:
            if open(a, 'rb').read() == open(b, 'rb').read(): good += 1
        except OSError:
            pass
print(good)
EOF

run_varnu() { # kind seed -> files back
  rm -rf v && mkdir v
  python3 damage.py "$1" "$2" v a.varnu
  "$varnu" -r ${THREADS:+--threads $THREADS} --time-budget 5 v/a.varnu v/out >v/log 2>&1 || true
  if [ "${BLOCKS:-0}" = 1 ]; then
    echo "$(python3 count.py tree v/out)($(sed -n 's/^recovery record: .* \([0-9]*\) of [0-9]* in the archive: .* \([0-9]*\) left$/\1:\2/p;s/^recovery record: [0-9]* blocks, none damaged$/0:0/p' v/log))"
  else
    python3 count.py tree v/out
  fi
}
run_peer() {
  rm -rf p && mkdir p
  python3 damage.py "$1" "$2" p t.tar.lz $(cat parfiles)
  (cd p && par2 repair -q -q t.tar.lz.par2 >/dev/null 2>&1 || true)
  mkdir p/out
  (cd p/out && lzip -cdq ../t.tar.lz 2>/dev/null | tar -xf - 2>/dev/null || true)
  python3 count.py tree p/out
}
printf '%-10s %-28s %-28s\n' damage "varnu -r (files back)" "tar.lz+par2 (files back)"
for kind in $kinds; do
  v=() p=()
  for seed in $(seq 1 "$seeds"); do
    v+=("$(run_varnu "$kind" "$seed")")
    if [ "$kind" = pathbit ] || [ "${PEER:-1}" = 0 ]; then p+=("-"); else p+=("$(run_peer "$kind" "$seed")"); fi
  done
  printf '%-10s %-28s %-28s\n' "$kind" "${v[*]} / $files" "${p[*]} / $files"
done
