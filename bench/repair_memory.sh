#!/usr/bin/env bash
# Peak memory of -r on large archives, beside par2 repair on the same damage. Two cases:
# CASE=sectors (default): healing with the recovery record. A tree of incompressible files
# (SIZE_MIB in all, default 1024, in files of FILE_MIB) is archived with --recovery P (default
# 5) and a seeded share of its 4 KiB sectors zeroed (SECTORS per mille, default 10, i.e. 1%);
# the same sectors (by index) are zeroed in a tar of the tree protected by par2 at the same
# overhead (-0: the files do not compress).
# CASE=codeword: the searches. One incompressible file of SIZE_MIB is archived at -0 without a
# record and t + 1 = 9 bits of its middle codeword (m = 22, t = 8) are flipped; par2 protects
# the file itself at P percent and gets the same content bits flipped.
# Prints one line per run with the files back, the wall seconds and the peak resident set size
# (/usr/bin/time -v), RUNS times (default 3), and the medians. OLD=binary runs a second varnu
# (another build) in turns with the first.
#   bench/repair_memory.sh   (VARNU=binary; PEER=0 leaves par2 out; THREADS=N for -r;
#   REBUILD=1 also writes the healed archive with --rebuild)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
varnu=${VARNU:-$here/build/release/varnu}
old_varnu=${OLD:-}
case_name=${CASE:-sectors}
size_mib=${SIZE_MIB:-1024}
file_mib=${FILE_MIB:-16}
pct=${P:-5}
permille=${SECTORS:-10}
runs=${RUNS:-3}
for tool in python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "repair_memory: $tool is missing" >&2; exit 1; }
done
[ -x "$varnu" ] || { echo "repair_memory: build varnu first ($varnu)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/repair_memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir tree

# Zeroes a seeded share of the 4 KiB sectors of FILE in place.
damage() {
  python3 - "$1" "$permille" <<'EOF'
import os, random, sys
path, permille = sys.argv[1], int(sys.argv[2])
size = os.path.getsize(path)
sectors = size // 4096
rng = random.Random(1)
chosen = rng.sample(range(sectors), sectors * permille // 1000)
with open(path, "r+b") as f:
    for s in chosen:
        f.seek(s * 4096)
        f.write(bytes(4096))
EOF
}

# Flips bit 2 of the bytes at BASE plus each of the content offsets OFFSETS of FILE in place.
flip() {
  python3 - "$@" <<'EOF'
import sys
path, base = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as f:
    for o in map(int, sys.argv[3:]):
        f.seek(base + o)
        b = f.read(1)
        f.seek(base + o)
        f.write(bytes([b[0] ^ 4]))
EOF
}

# "files seconds peak-KiB" of one run of a command whose files land in out/.
measure() {
  rm -rf out
  /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>&1 || true
  local back=0
  if [ -d out ]; then
    back=$( (cd tree && find . -type f) | while read -r f; do
      g=$(find out -path "*/${f#./}" -type f | head -1)
      [ -n "$g" ] && cmp -s "tree/$f" "$g" && echo ok
    done | wc -l)
  fi
  echo "$back $(tail -1 time.txt)"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

threads=()
[ -n "${THREADS:-}" ] && threads=(--threads "$THREADS")

# -r of each varnu on d.varnu (extra arguments first), RUNS times in turns, then the medians.
run_varnu() {
  local names=(varnu) bins=("$varnu")
  if [ -n "$old_varnu" ]; then
    names+=(old)
    bins+=("$old_varnu")
  fi
  for n in "${names[@]}"; do : >"$n.txt"; done
  for r in $(seq 1 "$runs"); do
    for i in "${!bins[@]}"; do
      line=$(measure "${bins[$i]}" -r "${threads[@]}" "$@" d.varnu out)
      echo "${names[$i]} -r: files/seconds/peak KiB $line"
      echo "$line" >>"${names[$i]}.txt"
    done
  done
  for n in "${names[@]}"; do
    echo "$n -r medians: $(cut -d' ' -f2 "$n.txt" | median) s, $(cut -d' ' -f3 "$n.txt" | median) KiB"
  done
}

# par2 repair of FILE.damaged into FILE (protected by FILE.par2), RUNS times, against ORIGINAL;
# COUNT files count back when it comes out whole.
run_par2() {
  local file=$1 original=$2 count=$3
  : >par2.txt
  for r in $(seq 1 "$runs"); do
    cp "$file.damaged" "$file"
    /usr/bin/time -f "%e %M" -o time.txt par2 repair -q -q "$file.par2" >/dev/null 2>&1 || true
    ok=0
    cmp -s "$file" "$original" && ok=$count
    echo "par2 repair: files/seconds/peak KiB $ok $(tail -1 time.txt)"
    echo "$ok $(tail -1 time.txt)" >>par2.txt
  done
  echo "par2 repair medians: $(cut -d' ' -f2 par2.txt | median) s, $(cut -d' ' -f3 par2.txt | median) KiB"
}

if [ "$case_name" = codeword ]; then
  head -c $((size_mib << 20)) /dev/urandom >tree/f.bin
  "$varnu" -c -0 -y -q tree/f.bin a.varnu >/dev/null
  # The m = 22, t = 8 code: codewords of k data bytes and 22 parity bytes. Nine content bytes
  # of the middle codeword, 4099 bytes apart; the entry's stored bytes follow the 16-byte
  # archive header, its 80-byte header and its path "f.bin".
  k=$(((4194303 - 176) / 8))
  c=$(((size_mib * 1048576 + k - 1) / k / 2))
  offsets=()
  for i in $(seq 0 8); do offsets+=($((c * k + 1000 + 4099 * i))); done
  cp a.varnu d.varnu
  flip d.varnu $((16 + 80 + 5 + c * 22)) "${offsets[@]}"
  echo "archive $(stat -c %s a.varnu) bytes, one -0 entry, 9 bits flipped in codeword $c"
  run_varnu
  if [ "${PEER:-1}" != 0 ] && command -v par2 >/dev/null; then
    cp tree/f.bin p.bin
    par2 create -q -q -r"$pct" -n1 p.bin >/dev/null
    flip p.bin 0 "${offsets[@]}"
    mv p.bin p.bin.damaged
    run_par2 p.bin tree/f.bin 1
  fi
  exit 0
fi

count=$((size_mib / file_mib))
for i in $(seq 1 "$count"); do head -c $((file_mib << 20)) /dev/urandom >"tree/f$i.bin"; done
"$varnu" -c -0 -y -q --recovery "$pct" tree a.varnu >/dev/null
cp a.varnu d.varnu
damage d.varnu
rebuild=()
[ "${REBUILD:-0}" = 1 ] && rebuild=(--rebuild healed.varnu -y)
echo "archive $(stat -c %s a.varnu) bytes, $count files, $permille per mille of 4 KiB sectors zeroed"
run_varnu "${rebuild[@]}"

if [ "${PEER:-1}" != 0 ] && command -v par2 >/dev/null; then
  # par2 picks its block size (at most 32768 source blocks); files count back when the
  # repaired tar is the original.
  tar cf t.orig tree
  cp t.orig t.tar
  par2 create -q -q -r"$pct" -n1 t.tar >/dev/null
  damage t.tar
  mv t.tar t.tar.damaged
  run_par2 t.tar t.orig "$count"
fi
