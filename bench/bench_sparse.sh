#!/bin/sh
# A sparse file through -d beside tar --sparse: a file of SIZE MiB that is holes but for three
# small pieces is archived once by each; then -d and `tar -xf` (of the `tar --sparse` archive)
# extract it RUNS times each, in turns. Prints the median wall time, the peak memory and the
# blocks the extracted file takes (the source's blocks for comparison).
#
# Usage: bench/bench_sparse.sh [SIZE] [RUNS]      (defaults: 100, 3)
# Environment: VARNU   the binary to measure (default: build/release/varnu of this repo)
#              WORKDIR where the files and the archives go (default: a new directory in /tmp)
set -eu

HERE=$(cd "$(dirname "$0")/.." && pwd)
VARNU=${VARNU:-$HERE/build/release/varnu}
SIZE=${1:-100}
RUNS=${2:-3}
[ -x "$VARNU" ] || { echo "bench_sparse: no varnu binary at $VARNU (set VARNU)" >&2; exit 1; }
W=${WORKDIR:-$(mktemp -d /tmp/bench_sparse.XXXXXX)}
cd "$W"
rm -rf sparse.bin sparse.bin.varnu sparse.tar out
truncate -s "${SIZE}M" sparse.bin
for at in 0 $((SIZE * 512 * 1024)) $((SIZE * 1024 * 1024 - 8192)); do
    printf 'some data' | dd of=sparse.bin bs=1 seek="$at" conv=notrunc 2>/dev/null
done
"$VARNU" -c -q -y sparse.bin sparse.bin.varnu >/dev/null
tar --sparse -cf sparse.tar sparse.bin

# run NAME COMMAND...: appends "seconds kilobytes" of one run to NAME.times.
run() {
    name=$1
    shift
    rm -rf out
    mkdir out
    /usr/bin/time -f '%e %M' -o "$W/$name.one" "$@" >/dev/null 2>&1
    cat "$W/$name.one" >>"$W/$name.times"
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >varnu.times
: >tar.times
for _ in $(seq 1 "$RUNS"); do
    run varnu "$VARNU" -d -q -y sparse.bin.varnu out
    varnu_blocks=$(stat -c %b out/sparse.bin)
    cmp -s out/sparse.bin sparse.bin || { echo "bench_sparse: -d gave other bytes" >&2; exit 1; }
    run tar tar -xf sparse.tar -C out
    tar_blocks=$(stat -c %b out/sparse.bin)
done
printf 'source: %s MiB, %s blocks of 512 bytes; archives: varnu %s bytes, tar %s bytes\n' \
    "$SIZE" "$(stat -c %b sparse.bin)" "$(stat -c %s sparse.bin.varnu)" "$(stat -c %s sparse.tar)"
printf '%-14s %10s %10s %10s\n' extract 'median s' 'peak KiB' blocks
for name in varnu tar; do
    peak=$(awk '{ print $2 }' "$W/$name.times" | sort -n | tail -1)
    blocks=$varnu_blocks
    [ "$name" = tar ] && blocks=$tar_blocks
    awk '{ print $1 }' "$W/$name.times" >"$W/$name.seconds"
    printf '%-14s %10s %10s %10s\n' "$name" "$(median "$W/$name.seconds")" "$peak" "$blocks"
done
