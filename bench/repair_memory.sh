#!/usr/bin/env bash
# Peak memory of -r healing a large archive with its recovery record, beside par2 repair on the
# same damage. A tree of incompressible files (SIZE_MIB in all, default 1024, in files of
# FILE_MIB) is archived with --recovery P (default 5) and a seeded share of its 4 KiB sectors
# zeroed (SECTORS per mille, default 10, i.e. 1%); the same sectors (by index) are zeroed in a
# tar of the tree protected by par2 at the same overhead (-0: the files do not compress). Prints one line per run with the
# files back, the wall seconds and the peak resident set size (/usr/bin/time -v), RUNS times
# (default 3), and the medians.
#   bench/repair_memory.sh   (VARNU=binary; PEER=0 leaves par2 out; THREADS=N for -r;
#   REBUILD=1 also writes the healed archive with --rebuild)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
varnu=${VARNU:-$here/build/release/varnu}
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
count=$((size_mib / file_mib))
for i in $(seq 1 "$count"); do head -c $((file_mib << 20)) /dev/urandom >"tree/f$i.bin"; done
"$varnu" -c -0 -y -q --recovery "$pct" tree a.varnu >/dev/null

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
cp a.varnu d.varnu
damage d.varnu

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
rebuild=()
[ "${REBUILD:-0}" = 1 ] && rebuild=(--rebuild healed.varnu -y)
echo "archive $(stat -c %s a.varnu) bytes, $count files, $permille per mille of 4 KiB sectors zeroed"
: >varnu.txt
for r in $(seq 1 "$runs"); do
  line=$(measure "$varnu" -r "${threads[@]}" "${rebuild[@]}" d.varnu out)
  echo "varnu -r: files/seconds/peak KiB $line"
  echo "$line" >>varnu.txt
done
echo "varnu -r medians: $(cut -d' ' -f2 varnu.txt | median) s, $(cut -d' ' -f3 varnu.txt | median) KiB"

if [ "${PEER:-1}" != 0 ] && command -v par2 >/dev/null; then
  # par2 picks its block size (at most 32768 source blocks); files count back when the
  # repaired tar is the original.
  tar cf t.orig tree
  cp t.orig t.tar
  par2 create -q -q -r"$pct" -n1 t.tar >/dev/null
  damage t.tar
  mv t.tar t.damaged
  : >par2.txt
  for r in $(seq 1 "$runs"); do
    cp t.damaged t.tar
    /usr/bin/time -f "%e %M" -o time.txt par2 repair -q -q t.tar.par2 >/dev/null 2>&1 || true
    ok=0
    cmp -s t.tar t.orig && ok=$count
    echo "par2 repair: files/seconds/peak KiB $ok $(tail -1 time.txt)"
    echo "$ok $(tail -1 time.txt)" >>par2.txt
  done
  echo "par2 repair medians: $(cut -d' ' -f2 par2.txt | median) s, $(cut -d' ' -f3 par2.txt | median) KiB"
fi
