#!/bin/sh
# Whole-tree comparison of varnu with tar + lzip on a copy of a real directory tree:
#   varnu -c DIR        vs  tar -cf - DIR | lzip -6
#   varnu -t ARCHIVE    vs  lzip -t DIR.tar.lz
#   varnu -d ARCHIVE    vs  lzip -cd DIR.tar.lz | tar -xf -
# Wall time and peak resident memory (/usr/bin/time), median of RUNS rounds; in each round
# every command runs once, one after the other, so all columns see the same machine state.
#
# Usage: bench/bench_tree.sh [TREE] [RUNS]      (defaults: /usr/include, 3)
# Environment: VARNU   the binary to measure (default: build/varnu beside this script's repo)
#              BASE    a second varnu binary, measured side by side (optional); its archive
#                      must come out byte for byte the same as VARNU's
#              WORKDIR where the copy and the archives go (default: a new directory in /tmp)
#              OPS     the operations to measure, a subset of "c t d" (default all three; without
#                      c the archives are made once, untimed)
#              PERFILE 1: also time lzip -t over one .lz per file of the tree (made once, untimed),
#                      the floor of a format that compresses each file on its own
set -eu

TREE=${1:-/usr/include}
RUNS=${2:-3}
HERE=$(cd "$(dirname "$0")/.." && pwd)
VARNU=${VARNU:-$HERE/build/varnu}
BASE=${BASE:-}
OPS=${OPS:-c t d}
PERFILE=${PERFILE:-0}
TIME=/usr/bin/time

for tool in "$TIME" tar lzip; do
    command -v "$tool" >/dev/null 2>&1 || { echo "bench_tree: $tool is needed" >&2; exit 1; }
done
[ -x "$VARNU" ] || { echo "bench_tree: no varnu binary at $VARNU (set VARNU)" >&2; exit 1; }
[ -z "$BASE" ] || [ -x "$BASE" ] || { echo "bench_tree: BASE $BASE is not executable" >&2; exit 1; }
[ -d "$TREE" ] || { echo "bench_tree: $TREE is not a directory" >&2; exit 1; }

VARNU=$(cd "$(dirname "$VARNU")" && pwd)/$(basename "$VARNU")
[ -z "$BASE" ] || BASE=$(cd "$(dirname "$BASE")" && pwd)/$(basename "$BASE")
W=${WORKDIR:-$(mktemp -d /tmp/bench_tree.XXXXXX)}
mkdir -p "$W"
NAME=$(basename "$TREE")

# The copy holds plain files and directories only: dangling links are dropped and the other
# links replaced by what they point to, so that tar and varnu archive the same bytes.
echo "copying $TREE to $W/src/$NAME ..."
rm -rf "$W/raw" "$W/src"
mkdir -p "$W/raw" "$W/src"
cp -a "$TREE" "$W/raw/$NAME"
find "$W/raw/$NAME" -xtype l -exec rm -f {} +
cp -rL "$W/raw/$NAME" "$W/src/$NAME"
rm -rf "$W/raw"
echo "$(find "$W/src/$NAME" | wc -l) entries, $(du -sm "$W/src/$NAME" | cut -f1) MB"

# run LABEL COMMAND...: runs the command under $TIME, appends "seconds kilobytes" to
# $W/LABEL.times; output goes to $W/LABEL.log. A failing command stops the benchmark.
run() {
    label=$1
    shift
    if ! "$TIME" -f '%e %M' -o "$W/$label.t" "$@" >"$W/$label.log" 2>&1; then
        echo "bench_tree: $label failed:" >&2
        tail -5 "$W/$label.log" >&2
        exit 1
    fi
    tail -1 "$W/$label.t" >>"$W/$label.times"
}

# median FILE COLUMN: the median of one column of a .times file.
median() {
    sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}

has() {
    case " $OPS " in *" $1 "*) return 0 ;; *) return 1 ;; esac
}

rm -f "$W"/*.times
cd "$W/src"
if ! has c; then
    echo "making the archives (untimed)"
    tar -cf - "$NAME" | lzip -6 >"$W/ref.tar.lz"
    "$VARNU" -c -y "$NAME" "$W/varnu.varnu" >/dev/null
    [ -z "$BASE" ] || "$BASE" -c -y "$NAME" "$W/base.varnu" >/dev/null
fi
if [ "$PERFILE" = 1 ]; then
    echo "making one .lz per file (untimed)"
    rm -rf "$W/perfile"
    cp -r "$W/src/$NAME" "$W/perfile"
    find "$W/perfile" -type f -print0 | xargs -0 -n 200 lzip -6
fi
for round in $(seq 1 "$RUNS"); do
    echo "round $round/$RUNS"
    rm -rf "$W/x-ref" "$W/x-varnu" "$W/x-base"
    mkdir -p "$W/x-ref" "$W/x-varnu" "$W/x-base"
    if has c; then
        run c-ref sh -c "tar -cf - '$NAME' | lzip -6 > '$W/ref.tar.lz'"
        run c-varnu "$VARNU" -c -y "$NAME" "$W/varnu.varnu"
        [ -z "$BASE" ] || run c-base "$BASE" -c -y "$NAME" "$W/base.varnu"
    fi
    if has t; then
        run t-ref lzip -t "$W/ref.tar.lz"
        run t-varnu "$VARNU" -t "$W/varnu.varnu"
        [ "$PERFILE" != 1 ] ||
            run t-perfile sh -c "find '$W/perfile' -name '*.lz' -print0 | xargs -0 lzip -t"
        [ -z "$BASE" ] || run t-base "$BASE" -t "$W/varnu.varnu"
    fi
    if has d; then
        run d-ref sh -c "lzip -cd '$W/ref.tar.lz' | tar -xf - -C '$W/x-ref'"
        run d-varnu "$VARNU" -d -y "$W/varnu.varnu" "$W/x-varnu"
        [ -z "$BASE" ] || run d-base "$BASE" -d -y "$W/varnu.varnu" "$W/x-base"
    fi
done

# The extracted trees must equal the copy; the two varnu archives must be identical.
if has d; then
    diff -r "$W/src/$NAME" "$W/x-varnu/$NAME" >/dev/null || { echo "bench_tree: varnu -d differs" >&2; exit 1; }
    diff -r "$W/src/$NAME" "$W/x-ref/$NAME" >/dev/null || { echo "bench_tree: tar -x differs" >&2; exit 1; }
    [ -z "$BASE" ] || diff -r "$W/src/$NAME" "$W/x-base/$NAME" >/dev/null ||
        { echo "bench_tree: BASE -d differs" >&2; exit 1; }
fi
if [ -n "$BASE" ]; then
    cmp -s "$W/varnu.varnu" "$W/base.varnu" || { echo "bench_tree: BASE archive differs" >&2; exit 1; }
fi

echo
echo "tree $TREE ($NAME), medians of $RUNS; archive $(stat -c %s "$W/varnu.varnu") bytes," \
    "tar.lz $(stat -c %s "$W/ref.tar.lz") bytes"
if [ -n "$BASE" ]; then
    printf '%-4s %10s %10s %7s %10s %7s %9s %9s %9s\n' op varnu_s ref_s ratio base_s new/base \
        varnu_MB ref_MB base_MB
else
    printf '%-4s %10s %10s %7s %9s %9s\n' op varnu_s ref_s ratio varnu_MB ref_MB
fi
for op in $OPS; do
    vs=$(median "$W/$op-varnu.times" 1)
    rs=$(median "$W/$op-ref.times" 1)
    vm=$(median "$W/$op-varnu.times" 2)
    rm_=$(median "$W/$op-ref.times" 2)
    if [ -n "$BASE" ]; then
        bs=$(median "$W/$op-base.times" 1)
        bm=$(median "$W/$op-base.times" 2)
        awk -v op="$op" -v vs="$vs" -v rs="$rs" -v bs="$bs" -v vm="$vm" -v rm="$rm_" -v bm="$bm" \
            'BEGIN { printf "-%-3s %10.2f %10.2f %7.2f %10.2f %7.2f %9.1f %9.1f %9.1f\n", op, vs, rs,
                     vs / rs, bs, vs / bs, vm / 1024, rm / 1024, bm / 1024 }'
    else
        awk -v op="$op" -v vs="$vs" -v rs="$rs" -v vm="$vm" -v rm="$rm_" \
            'BEGIN { printf "-%-3s %10.2f %10.2f %7.2f %9.1f %9.1f\n", op, vs, rs, vs / rs,
                     vm / 1024, rm / 1024 }'
    fi
done
if [ "$PERFILE" = 1 ] && has t; then
    awk -v ps="$(median "$W/t-perfile.times" 1)" -v vs="$(median "$W/t-varnu.times" 1)" \
        'BEGIN { printf "lzip -t over one .lz per file: %.2f s (varnu -t / that: %.2f)\n", ps, vs / ps }'
fi
echo "(ratio = varnu / ref; the work directory $W is kept)"
