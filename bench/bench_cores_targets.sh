#!/bin/sh
# The targets for large files, side by side in one run so that every column sees the same
# machine: one file of SIZE MiB of mixed data at each of LEVELS, varnu -c, -t and -d (default
# threads) beside plzip at the same level (plzip -c FILE, tar | plzip, plzip -t, plzip -cd >
# FILE) and -c beside plzip given varnu's dictionary and match-length limit of that level (and
# its slices of twice the dictionary: the same work per member, so the encoders cost the same);
# a tree of eight 128 MiB files, varnu -c beside tar | plzip; varnu --threads 1 -c on
# 128 MiB beside the binary OLD (when given); and, when BIG is set, the peak memory of -c, -t
# and -d on a file of BIG MiB. Wall time and peak resident memory (/usr/bin/time -v), median of
# RUNS rounds; in each round every command runs once. Sizes of the archives and plzip's files.
#
# Usage: bench/bench_cores_targets.sh [RUNS]          (default 3)
# Environment: VARNU   the binary to measure (default: build/release/varnu of this repo)
#              OLD     a binary to compare --threads 1 with (default: none)
#              LEVELS  the levels (default: 1 6 9)
#              SIZE    the one file's size in MiB (default: 1024)
#              TREE    the size of each of the tree's eight files in MiB (default: 128)
#              BIG     the large file's size in MiB for the memory row (default: none)
#              WORKDIR where the new directory of the files and archives goes (default:
#                      /tmp; /dev/shm keeps the disk out of the figures); that directory is
#                      removed at the end unless KEEP=1
set -eu

HERE=$(cd "$(dirname "$0")/.." && pwd)
VARNU=${VARNU:-$HERE/build/release/varnu}
OLD=${OLD:-}
LEVELS=${LEVELS:-1 6 9}
SIZE=${SIZE:-1024}
TREE=${TREE:-128}
BIG=${BIG:-}
RUNS=${1:-3}
TIME=/usr/bin/time
for tool in "$TIME" tar plzip; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "bench_cores_targets: $tool is needed (apt-get install time plzip)" >&2; exit 1; }
done
[ -x "$VARNU" ] || { echo "bench_cores_targets: no varnu binary at $VARNU" >&2; exit 1; }
W=$(mktemp -d "${WORKDIR:-/tmp}/bench_cores_targets.XXXXXX")
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$W"' EXIT
cd "$W"
rm -f ./*.times

. "$HERE/bench/timed_run.sh"
# plzip's options for varnu's level $1: its dictionary, match-length limit and slice size.
same_as_varnu() {
    case $1 in
    1) d=1048576 m=16 ;; 2) d=1572864 m=20 ;; 3) d=2097152 m=24 ;; 4) d=3145728 m=32 ;;
    5) d=4194304 m=32 ;; 6) d=8388608 m=32 ;; 7) d=16777216 m=32 ;; 8) d=25165824 m=32 ;;
    *) d=33554432 m=32 ;;
    esac
    echo "-s $d -m $m -B $((2 * d))"
}
# row NAME LABEL PEER: medians of LABEL beside PEER, and their ratio.
row() {
    awk -v n="$1" -v a="$(median "$W/$2.times" 1)" -v b="$(median "$W/$3.times" 1)" \
        -v ma="$(median "$W/$2.times" 2)" -v mb="$(median "$W/$3.times" 2)" \
        'BEGIN { printf "%-26s %9.2f %9.2f %6.2f | %8.1f %8.1f\n", n, a, b, a / b,
                 ma / 1024, mb / 1024 }'
}

echo "making $SIZE MiB of mixed data, and the tree of eight $TREE MiB files ..."
sh "$HERE/bench/make_mixed.sh" mixed.bin "$SIZE"
mkdir -p tree
sh "$HERE/bench/make_mixed.sh" tree/all.bin $((8 * TREE))
for k in 0 1 2 3 4 5 6 7; do
    dd if=tree/all.bin of="tree/f$k.bin" bs=1M skip=$((k * TREE)) count="$TREE" status=none
done
rm tree/all.bin
head -c 134217728 mixed.bin >m128.bin
echo "$(nproc) cores online, load $(cut -d' ' -f1-3 /proc/loadavg)"

for round in $(seq 1 "$RUNS"); do
    echo "round $round/$RUNS"
    for l in $LEVELS; do
        run "c$l-varnu" "$VARNU" -c -y -q "-$l" mixed.bin "a$l.varnu"
        run "c$l-plzip" sh -c "plzip -$l -c mixed.bin > p$l.lz"
        run "c$l-tarplzip" sh -c "tar -cf - mixed.bin | plzip -$l > tp$l.lz"
        run "c$l-plzipsame" sh -c "plzip $(same_as_varnu "$l") -c mixed.bin > ps$l.lz"
        run "t$l-varnu" "$VARNU" -t -q "a$l.varnu"
        run "t$l-plzip" plzip -t "p$l.lz"
        rm -rf x && mkdir x
        run "d$l-varnu" "$VARNU" -d -y -q "a$l.varnu" x
        run "d$l-plzip" sh -c "plzip -cd p$l.lz > x/p.bin"
        cmp -s mixed.bin x/mixed.bin || { echo "bench_cores_targets: -d differs" >&2; exit 1; }
        rm -rf x
    done
    run tree-varnu "$VARNU" -c -y -q -6 tree tree.varnu
    run tree-tarplzip sh -c "tar -cf - tree | plzip -6 > tree.tar.lz"
    if [ -n "$OLD" ]; then
        run one-varnu "$VARNU" -c -y -q --threads 1 -6 m128.bin one.varnu
        run one-old "$OLD" -c -y -q --threads 1 -6 m128.bin one-old.varnu
        cmp -s one.varnu one-old.varnu || { echo "bench_cores_targets: archives differ" >&2; exit 1; }
    fi
done

echo
echo "medians of $RUNS, default threads; MB = peak RSS"
printf '%-26s %9s %9s %6s | %8s %8s\n' what 'varnu s' 'peer s' ratio 'varnu MB' 'peer MB'
for l in $LEVELS; do
    row "-c -$l vs plzip -$l" "c$l-varnu" "c$l-plzip"
    row "-c -$l vs tar | plzip -$l" "c$l-varnu" "c$l-tarplzip"
    row "-c -$l vs plzip same -s -m" "c$l-varnu" "c$l-plzipsame"
    row "-t (-$l) vs plzip -t" "t$l-varnu" "t$l-plzip"
    row "-d (-$l) vs plzip -cd" "d$l-varnu" "d$l-plzip"
    awk -v l="$l" -v a="$(stat -c %s "a$l.varnu")" -v p="$(stat -c %s "p$l.lz")" \
        'BEGIN { printf "  size at -%s: varnu %d, plzip %d bytes (%+.2f%%)\n", l, a, p,
                 100 * (a - p) / p }'
done
row "tree 8x$TREE MiB -c -6" tree-varnu tree-tarplzip
[ -n "$OLD" ] && row "--threads 1 -c -6 128 MiB" one-varnu one-old

if [ -n "$BIG" ]; then
    echo "making $BIG MiB of mixed data for the memory row ..."
    rm -f mixed.bin ./*.lz ./*.varnu
    rm -rf tree
    sh "$HERE/bench/make_mixed.sh" big.bin "$BIG"
    rm -f big-*.times
    run big-c "$VARNU" -c -y -q big.bin big.varnu
    run big-t "$VARNU" -t -q big.varnu
    rm -rf x && mkdir x
    run big-d "$VARNU" -d -y -q big.varnu x
    rm -rf x
    for op in c t d; do
        awk -v op="$op" -v s="$(median "$W/big-$op.times" 1)" -v m="$(median "$W/big-$op.times" 2)" \
            -v b="$BIG" 'BEGIN { printf "%s MiB -%s: %.2f s, peak %.1f MB\n", b, op, s, m / 1024 }'
    done
fi
