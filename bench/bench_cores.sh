#!/bin/sh
# varnu on one thread and on every core beside the single- and multi-threaded lzip tools, on a
# copy of a directory tree or on one file, in one run so that every column sees the same machine:
#   -c    varnu -c --threads 1 | varnu -c | tar -cf - X | lzip -6 | tar -cf - X | plzip -6
#   -t    varnu -t --threads 1 | varnu -t | lzip -t X.tar.lz      | plzip -t X.tar.lz
#   -d    varnu -d --threads 1 | varnu -d | lzip -cd | tar -x     | plzip -cd | tar -x
#   -r    varnu -r --threads 1 | varnu -r   (no peer: the archive is sound, so this is the
#         streamed standard decoding of repair beside -d)
# A single file is compressed by lzip and plzip directly (no tar). Wall time and peak resident
# memory (/usr/bin/time -v), median of RUNS rounds; in each round every command runs once.
#
# Usage: bench/bench_cores.sh [TREE|FILE] [RUNS]      (defaults: a SIZE MiB file, 3; "" for none)
# Environment: VARNU   the binary to measure (default: build/release/varnu of this repo)
#              LEVEL   the varnu options to create with (default: none, i.e. -6 -e 4)
#              WORKDIR where the copy and the archives go (default: a new directory in /tmp)
#              SIZE    with no TREE/FILE given, a file of this many MiB of mixed data instead
#              PEER_LEVEL  the level of lzip and plzip (default: 6)
#              SKIP_CREATE 1: the archives are made once, untimed,
#                      and the -c row is left out (for inputs too large to archive often)
set -eu

HERE=$(cd "$(dirname "$0")/.." && pwd)
VARNU=${VARNU:-$HERE/build/release/varnu}
LEVEL=${LEVEL:-}
PEER_LEVEL=${PEER_LEVEL:-6}
SKIP_CREATE=${SKIP_CREATE:-0}
RUNS=${2:-3}
TIME=/usr/bin/time
# The single-threaded lzip: Debian may point "lzip" at plzip through its alternatives.
LZIP=lzip
[ -x /usr/bin/lzip.lzip ] && LZIP=/usr/bin/lzip.lzip
for tool in "$TIME" tar "$LZIP" plzip; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "bench_cores: $tool is needed (apt-get install time lzip plzip)" >&2; exit 1; }
done
[ -x "$VARNU" ] || { echo "bench_cores: no varnu binary at $VARNU (set VARNU)" >&2; exit 1; }
VARNU=$(cd "$(dirname "$VARNU")" && pwd)/$(basename "$VARNU")
W=${WORKDIR:-$(mktemp -d /tmp/bench_cores.XXXXXX)}
mkdir -p "$W"
rm -rf "$W/src" "$W"/*.times
mkdir -p "$W/src"

if [ -n "${1:-}" ]; then
    INPUT=$1
    NAME=$(basename "$INPUT")
    echo "copying $INPUT to $W/src/$NAME ..."
    if [ -d "$INPUT" ]; then
        # Plain files and directories only, so that tar and varnu archive the same bytes.
        cp -a "$INPUT" "$W/raw"
        find "$W/raw" -xtype l -exec rm -f {} +
        cp -rL "$W/raw" "$W/src/$NAME"
        rm -rf "$W/raw"
    else
        cp "$INPUT" "$W/src/$NAME"
    fi
else
    SIZE=${SIZE:-1024}
    NAME=mixed.bin
    echo "making $SIZE MiB of mixed data in $W/src/$NAME ..."
    sh "$HERE/bench/make_mixed.sh" "$W/src/$NAME" "$SIZE"
fi
SINGLE=0
[ -f "$W/src/$NAME" ] && SINGLE=1
echo "$(find "$W/src/$NAME" | wc -l) objects, $(du -sm "$W/src/$NAME" | cut -f1) MB," \
    "$(nproc) cores online"

. "$HERE/bench/timed_run.sh"

cd "$W/src"
if [ "$SINGLE" = 1 ]; then
    C_LZIP="$LZIP -$PEER_LEVEL -c '$NAME' > '$W/ref.lz'"
    C_PLZIP="plzip -$PEER_LEVEL -c '$NAME' > '$W/pref.lz'"
    D_LZIP="$LZIP -cd '$W/ref.lz' > '$W/x-ref/$NAME'"
    D_PLZIP="plzip -cd '$W/pref.lz' > '$W/x-pref/$NAME'"
else
    C_LZIP="tar -cf - '$NAME' | $LZIP -$PEER_LEVEL > '$W/ref.lz'"
    C_PLZIP="tar -cf - '$NAME' | plzip -$PEER_LEVEL > '$W/pref.lz'"
    D_LZIP="$LZIP -cd '$W/ref.lz' | tar -xf - -C '$W/x-ref'"
    D_PLZIP="plzip -cd '$W/pref.lz' | tar -xf - -C '$W/x-pref'"
fi
OPS="c t d r"
if [ "$SKIP_CREATE" = 1 ]; then
    OPS="t d r"
    echo "making the archives (untimed) ..."
    # shellcheck disable=SC2086 # LEVEL holds several options
    "$VARNU" -c -y -q $LEVEL "$NAME" "$W/all.varnu"
    cp "$W/all.varnu" "$W/one.varnu"
    sh -c "$C_LZIP"
    sh -c "$C_PLZIP"
fi
for round in $(seq 1 "$RUNS"); do
    echo "round $round/$RUNS"
    rm -rf "$W/x-one" "$W/x-all" "$W/x-ref" "$W/x-pref" "$W/x-rone" "$W/x-rall"
    mkdir -p "$W/x-one" "$W/x-all" "$W/x-ref" "$W/x-pref"
    if [ "$SKIP_CREATE" != 1 ]; then
        # shellcheck disable=SC2086 # LEVEL holds several options
        run c-one "$VARNU" -c -y --threads 1 $LEVEL "$NAME" "$W/one.varnu"
        # shellcheck disable=SC2086
        run c-all "$VARNU" -c -y $LEVEL "$NAME" "$W/all.varnu"
        run c-lzip sh -c "$C_LZIP"
        run c-plzip sh -c "$C_PLZIP"
    fi
    run t-one "$VARNU" -t --threads 1 "$W/all.varnu"
    run t-all "$VARNU" -t "$W/all.varnu"
    run t-lzip "$LZIP" -t "$W/ref.lz"
    run t-plzip plzip -t "$W/pref.lz"
    run d-one "$VARNU" -d -y --threads 1 "$W/all.varnu" "$W/x-one"
    run d-all "$VARNU" -d -y "$W/all.varnu" "$W/x-all"
    run d-lzip sh -c "$D_LZIP"
    run d-plzip sh -c "$D_PLZIP"
    run r-one "$VARNU" -r --threads 1 "$W/all.varnu" "$W/x-rone"
    run r-all "$VARNU" -r "$W/all.varnu" "$W/x-rall"
done

# Every thread count writes the same archive, and every extraction gives back the input.
cmp -s "$W/one.varnu" "$W/all.varnu" || { echo "bench_cores: archives differ" >&2; exit 1; }
for x in x-one x-all x-ref x-pref x-rone x-rall; do
    diff -r "$W/src/$NAME" "$W/$x/$NAME" >/dev/null || { echo "bench_cores: $x differs" >&2; exit 1; }
done

echo
echo "$NAME: medians of $RUNS; varnu $(stat -c %s "$W/all.varnu") bytes," \
    "lzip $(stat -c %s "$W/ref.lz") bytes, plzip $(stat -c %s "$W/pref.lz") bytes"
printf '%-3s %9s %9s %9s %9s | %8s %8s %8s %8s | %6s %6s %6s\n' op 'v -T1 s' 'v s' 'lzip s' \
    'plzip s' 'v-T1 MB' 'v MB' 'lzip MB' 'plzip MB' v/lzip v/plzip T1/v
for op in $OPS; do
    if [ "$op" = r ]; then
        awk -v a="$(median "$W/r-one.times" 1)" -v b="$(median "$W/r-all.times" 1)" \
            -v ma="$(median "$W/r-one.times" 2)" -v mb="$(median "$W/r-all.times" 2)" \
            'BEGIN { printf "-r  %9.2f %9.2f %9s %9s | %8.1f %8.1f %8s %8s | %6s %6s %6.2f\n",
                     a, b, "-", "-", ma / 1024, mb / 1024, "-", "-", "-", "-", a / b }'
        continue
    fi
    awk -v op="$op" -v a="$(median "$W/$op-one.times" 1)" -v b="$(median "$W/$op-all.times" 1)" \
        -v c="$(median "$W/$op-lzip.times" 1)" -v d="$(median "$W/$op-plzip.times" 1)" \
        -v ma="$(median "$W/$op-one.times" 2)" -v mb="$(median "$W/$op-all.times" 2)" \
        -v mc="$(median "$W/$op-lzip.times" 2)" -v md="$(median "$W/$op-plzip.times" 2)" \
        'BEGIN { printf "-%-2s %9.2f %9.2f %9.2f %9.2f | %8.1f %8.1f %8.1f %8.1f | %6.2f %6.2f %6.2f\n",
                 op, a, b, c, d, ma / 1024, mb / 1024, mc / 1024, md / 1024, b / c, b / d, a / b }'
done
echo "(v = varnu with the default threads, v -T1 = varnu --threads 1; MB = peak RSS;" \
    "the work directory $W is kept)"
