#!/usr/bin/env bash
# Before/after comparison of two varnu binaries: both must write the same archives byte for
# byte and print the same lines, with the same exit status, in every mode. A seeded tree of a
# few hundred files (text, random bytes, empty files, one file of several codewords) is
# archived by both with several option sets (compared byte for byte); copies of the default
# archive are then damaged (bits flipped within t and beyond t in stored bytes, one entry-header
# bit, the last 1% cut off) and a small legacy archive is built (clean, one content bit, one
# header bit). -t, -d, -l, -i, -tr and -r run on each with both binaries, on one thread and on
# four; their standard output, standard error, status and the files -d and -r write are
# compared. Printed seconds are masked. Prints one line per difference and exits 1 on any.
#   scripts/compare-builds.sh OLD_BIN NEW_BIN [SEED]    (needs python3; KEEP=1 keeps the work dir)
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OLD_BIN NEW_BIN [SEED]" >&2; exit 1; }
old=$(realpath "$1")
new=$(realpath "$2")
seed=${3:-13}
command -v python3 >/dev/null || { echo "compare-builds: python3 is missing" >&2; exit 1; }
for b in "$old" "$new"; do [ -x "$b" ] || { echo "compare-builds: $b is not executable" >&2; exit 1; }; done
start=$(date +%s)
work=$(mktemp -d)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
cd "$work"
echo "compare-builds: seed $seed, work in $work"

cat >make.py <<'PY'
# make.py tree SEED: the seeded input tree, every mtime and mode fixed.
import os, random, sys
root, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
words = [b'alpha', b'beta', b'gamma', b'delta', b'archive', b'survive', b'\n', b' ']
for i in range(300):
    d = os.path.join(root, 'd%02d' % (i % 17), 's%d' % (i % 3))
    os.makedirs(d, exist_ok=True)
    kind = i % 5
    if kind == 0:
        data = b''.join(rng.choice(words) for _ in range(rng.randrange(1, 4000)))
    elif kind == 1:
        data = rng.randbytes(rng.randrange(1, 30000))
    elif kind == 2:
        data = b''
    else:
        data = bytes(rng.randrange(97, 123) for _ in range(rng.randrange(1, 3000)))
    p = os.path.join(d, 'f%03d.%s' % (i, ['txt', 'bin', 'empty', 'a', 'b'][kind]))
    open(p, 'wb').write(data)
    os.chmod(p, 0o640 if i % 7 else 0o755)
big = os.path.join(root, 'big.bin')
open(big, 'wb').write(rng.randbytes(3 * 1024 * 1024))
for dirpath, dirs, files in os.walk(root, topdown=False):
    for n in files + dirs:
        os.utime(os.path.join(dirpath, n), (1700000000 + len(n), 1700000000 + len(n)))
os.utime(root, (1700000000, 1700000000))
PY

cat >damage.py <<'PY'
# damage.py KIND SEED SRC OUT: one damaged copy of a v5 archive.
import random, struct, sys
kind, seed, src, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
b = bytearray(open(src, 'rb').read())
rng = random.Random(seed)
# File entries with stored bytes: (header offset, first stored byte, stored size, data bytes
# and codeword size of the code when the entry has one).
entries, pos = [], 16
while struct.unpack_from('<H', b, pos)[0] != 0:
    n = struct.unpack_from('<H', b, pos)[0]
    stored = struct.unpack_from('<Q', b, pos + 14)[0]
    blob = struct.unpack_from('<Q', b, pos + 22)[0]
    if stored > 0:
        entries.append((pos, pos + 80 + n, stored, blob))
    pos += 80 + n + stored
def flip(at):
    b[at // 8] ^= 0x80 >> (at % 8)
def flips_in(start, length, count):
    for bit in rng.sample(range(8 * length), count):
        flip(8 * start + bit)
small = [e for e in entries if 0 < e[2] < 4000]
if kind == 'within':   # t = 8 bits or fewer in the first codeword of many entries
    for e in rng.sample(entries, 40):
        flips_in(e[1], min(e[2], e[3] if e[3] else e[2]), rng.randrange(1, 9))
elif kind == 'beyond':  # t + 1 bits in small single-codeword entries, t + 2 in one
    picked = rng.sample(small, 6)
    for e in picked[:5]:
        flips_in(e[1], e[2], 9)
    flips_in(picked[5][1], picked[5][2], 10)
elif kind == 'header':  # one bit of one entry header
    e = rng.choice(entries)
    flip(8 * e[0] + rng.randrange(8 * 80))
elif kind == 'cut':     # the last 1% cut off
    b = b[:len(b) - len(b) // 100]
open(out, 'wb').write(b)
PY

cat >legacy.py <<'PY'
# legacy.py OUT KIND: a small legacy archive of stored entries (clean, one content bit flipped,
# or one header bit flipped).
import hashlib, struct, sys, zlib
out, kind = sys.argv[1], sys.argv[2]
def crc16(data):
    reg = 0xFFFF
    for byte in data:
        reg ^= byte << 8
        for _ in range(8):
            reg = ((reg << 1) ^ 0x1021) & 0xFFFF if reg & 0x8000 else (reg << 1) & 0xFFFF
    return reg
def entry(path, content, directory=False):
    p = path.encode()
    h = bytearray(82)
    struct.pack_into('<H', h, 0, len(p))
    h[4] = 0x02 if directory else 0
    struct.pack_into('<QQQ', h, 6, len(content), len(content), len(content))
    h[30:62] = hashlib.sha256(content).digest()
    struct.pack_into('<I', h, 62, 0o755 if directory else 0o644)
    struct.pack_into('<q', h, 66, 1700000000)
    struct.pack_into('<H', h, 76, crc16(content))
    struct.pack_into('<I', h, 78, zlib.crc32(bytes(h[:78])))
    return bytes(h) + p + content
files = [('old/', b'', True), ('old/a.txt', b'legacy text\n' * 40, False),
         ('old/b.bin', bytes(range(256)) * 3, False), ('old/empty', b'', False)]
body = b''.join(entry(*f) for f in files)
arc = bytearray(b'KELD' + bytes([1, 0]) + struct.pack('<I', len(files)) + bytes(6) + body + b'\0\0')
second = 16 + 82 + len('old/')
if kind == 'content':
    arc[second + 82 + len('old/a.txt') + 5] ^= 0x10
elif kind == 'header':
    arc[second + 40] ^= 0x01
open(out, 'wb').write(arc)
PY

python3 make.py tree "$seed"
differences=0
differ() { echo "DIFFERENT: $*"; differences=$((differences + 1)); }

# What a run left in DIR/out: path, type, mode, mtime, size; a time from this run (such as that
# of a parent made for a selected entry) reads "now". Empty when there is no out.
listing() {
  [ -e "$1/out" ] || return 0
  (cd "$1" && find out -mindepth 1 -printf '%p %y %m %T@ %s\n') |
    awk -v s="$start" '{ if ($4 + 0 >= s) $4 = "now"; print }' | sort
}

# Runs one command line with both binaries, each in its own directory holding the same inputs,
# and compares status, masked output and every file the run left in out/.
run_both() {
  local name=$1; shift
  for side in old new; do
    local bin=$old; [ $side = new ] && bin=$new
    rm -rf "run-$side/out"
    (cd "run-$side" && set +e; "$bin" "$@" >stdout 2>stderr </dev/null; echo $? >status)
    sed -E 's/[0-9]+\.[0-9]{3}s/N.NNNs/g' "run-$side/stdout" >"run-$side/stdout.masked"
    sed -E 's/[0-9]+\.[0-9]{3}s/N.NNNs/g' "run-$side/stderr" >"run-$side/stderr.masked"
  done
  for f in status stdout.masked stderr.masked; do
    cmp -s "run-old/$f" "run-new/$f" || differ "$name: ${f%.masked}"
  done
  if [ -e run-old/out ] || [ -e run-new/out ]; then
    diff -r run-old/out run-new/out >/dev/null 2>&1 || differ "$name: files written"
    # Types, modes, sizes and modification times of what was written.
    local l1 l2
    l1=$(listing run-old)
    l2=$(listing run-new)
    [ "$l1" = "$l2" ] || differ "$name: modes, times or sizes written"
  fi
  echo "  $name: status $(cat run-new/status)"
}

mkdir run-old run-new
cp -a tree run-old/ && cp -a tree run-new/

# -c with several option sets, on one thread and on four: the archives byte for byte.
i=0
for opts in "" "-9 -e 5" "-0" "-e 1" "-e 0" "--recovery 5" "poly=58" "-3 -e 6"; do
  for threads in 1 4; do
    i=$((i + 1))
    # shellcheck disable=SC2086
    run_both "-c $opts --threads $threads" -c -y $opts --threads "$threads" tree "c$i.varnu"
    cmp -s "run-old/c$i.varnu" "run-new/c$i.varnu" || differ "-c $opts --threads $threads: archive bytes"
  done
done
# The inputs of the reading modes, the same bytes on both sides: the default archive, the ones
# of -9 -e 5, -e 0 and --recovery 5, damaged copies of the default and the recovery archive,
# and the legacy archives.
cp run-old/c1.varnu base.varnu
cp run-old/c3.varnu e5.varnu
cp run-old/c9.varnu e0.varnu
cp run-old/c11.varnu rec.varnu
inputs=(base.varnu e5.varnu e0.varnu rec.varnu)
for kind in within beyond header cut; do
  python3 damage.py "$kind" "$seed" base.varnu "$kind.varnu"
  inputs+=("$kind.varnu")
done
for kind in beyond cut; do
  python3 damage.py "$kind" "$seed" rec.varnu "rec-$kind.varnu"
  inputs+=("rec-$kind.varnu")
done
legacy=()
for kind in clean content header; do
  python3 legacy.py "legacy-$kind.keld" "$kind"
  legacy+=("legacy-$kind.keld")
done
for f in "${inputs[@]}" "${legacy[@]}"; do cp "$f" run-old/ && cp "$f" run-new/; done

for a in "${inputs[@]}"; do
  for threads in 1 4; do
    run_both "-t $a --threads $threads" -t "$a" --threads "$threads"
    run_both "-d $a --threads $threads" -d -y "$a" out --threads "$threads"
    run_both "-r $a --threads $threads" -r "$a" out --threads "$threads" -v
  done
  run_both "-l $a" -l "$a"
  run_both "-i $a" -i "$a"
  run_both "-tr $a" -tr "$a"
  run_both "-t $a tree/d03" -t "$a" tree/d03
  run_both "-d $a out tree/d05" -d -y "$a" out tree/d05
done
for a in "${legacy[@]}"; do
  for threads in 1 4; do
    run_both "-r $a --threads $threads" -r "$a" out --threads "$threads" -v
  done
  run_both "-t $a" -t "$a"
done

if [ $differences -ne 0 ]; then
  echo "compare-builds: $differences difference(s)"
  exit 1
fi
echo "compare-builds: identical"
