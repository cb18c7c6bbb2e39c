#!/bin/sh
# Solid groups beside tar + lzip, side by side in one run, on two trees:
#   headers  the first 20 directories of /usr/include (copied with links followed)
#   many     20,000 files: /usr/share/doc and /usr/include, then the other directories of
#            /usr/share and of /usr/lib in name order until there are that many, copied with
#            links followed, cut to that count
# For each tree: the size of varnu -c -6 with and without --solid beside tar -cf - | lzip -6
# (and the ratio to it), the wall time of -c with and without --solid, and of -l of both
# archives (median of RUNS rounds; each round runs every command once, one after the other).
#
# Usage: bench/solid.sh [RUNS]      (default 3)
# Environment: VARNU    the binary to measure (default: build/release/varnu of this repo)
#              WORKDIR  where the copies and the archives go (default: a new directory in /tmp)
#              FILES    the file count of the second tree (default 20000)
set -eu

RUNS=${1:-3}
HERE=$(cd "$(dirname "$0")/.." && pwd)
VARNU=${VARNU:-$HERE/build/release/varnu}
FILES=${FILES:-20000}
for tool in tar lzip python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "solid.sh: $tool is needed" >&2; exit 1; }
done
[ -x "$VARNU" ] || { echo "solid.sh: no varnu binary at $VARNU (set VARNU)" >&2; exit 1; }
W=${WORKDIR:-$(mktemp -d /tmp/bench_solid.XXXXXX)}
mkdir -p "$W"

# copy SOURCE DEST: plain files and directories only, links followed and dangling ones dropped,
# each name a file of its own (no hard links, which tar would store as links and varnu without
# --links as files), so that tar and varnu archive the same bytes.
copy() {
    mkdir -p "$2/.raw"
    cp -a "$1" "$2/.raw/"
    find "$2/.raw" -xtype l -exec rm -f {} +
    cp -rL "$2/.raw/$(basename "$1")" "$2/"
    rm -rf "$2/.raw"
}

echo "preparing the trees in $W ..."
rm -rf "$W/headers" "$W/many"
mkdir -p "$W/headers/h"
for d in $(find /usr/include -mindepth 1 -maxdepth 1 -type d | sort | head -20); do
    copy "$d" "$W/headers/h" || true
done
mkdir -p "$W/many/m"
copy /usr/share/doc "$W/many/m" || true
copy /usr/include "$W/many/m" || true
for src in $(find /usr/share -mindepth 1 -maxdepth 1 -type d ! -name doc | sort) \
           $(find /usr/lib -mindepth 1 -maxdepth 1 -type d | sort); do
    [ "$(find "$W/many/m" -type f | wc -l)" -ge "$FILES" ] && break
    dest=$W/many/m/$(basename "$(dirname "$src")")
    mkdir -p "$dest"
    copy "$src" "$dest" || true
done
# Cut the second tree to FILES files (in sorted order), and drop the directories left empty.
find "$W/many/m" -type f | sort | tail -n +"$((FILES + 1))" | while IFS= read -r f; do
    rm -f "$f"
done
find "$W/many/m" -depth -type d -empty -delete

# seconds COMMAND...: the wall time of one run, in seconds (output dropped).
seconds() {
    python3 - "$@" <<'EOF'
import subprocess, sys, time
start = time.monotonic()
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
if r.returncode != 0:
    sys.exit("failed: %s (status %d)" % (" ".join(sys.argv[1:]), r.returncode))
print("%.3f" % (time.monotonic() - start))
EOF
}

median() {
    tr ' ' '\n' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

for tree in headers many; do
    root=$W/$tree
    name=$(ls "$root")
    files=$(find "$root/$name" -type f | wc -l)
    bytes=$(du -sb "$root/$name" | cut -f1)
    c_plain="" c_solid="" l_plain="" l_solid="" tl=""
    i=0
    while [ "$i" -lt "$RUNS" ]; do
        tl="$tl $(seconds sh -c "cd '$root' && tar -cf - '$name' | lzip -6 > '$W/$tree.tar.lz'")"
        c_plain="$c_plain $(seconds "$VARNU" -c -6 -y -q "$root/$name" "$W/$tree.plain.varnu")"
        c_solid="$c_solid $(seconds "$VARNU" -c -6 -y -q --solid "$root/$name" "$W/$tree.solid.varnu")"
        l_plain="$l_plain $(seconds "$VARNU" -l "$W/$tree.plain.varnu")"
        l_solid="$l_solid $(seconds "$VARNU" -l "$W/$tree.solid.varnu")"
        i=$((i + 1))
    done
    "$VARNU" -t -q "$W/$tree.solid.varnu" || { echo "solid.sh: -t of the solid archive failed" >&2; exit 1; }
    tl_size=$(stat -c %s "$W/$tree.tar.lz")
    plain_size=$(stat -c %s "$W/$tree.plain.varnu")
    solid_size=$(stat -c %s "$W/$tree.solid.varnu")
    echo
    echo "== $tree: $files files, $bytes bytes (median of $RUNS)"
    printf '%-28s %12s %8s %10s %10s\n' "" "bytes" "x tar.lz" "-c s" "-l s"
    printf '%-28s %12s %8s %10s %10s\n' "tar | lzip -6" "$tl_size" "1.000" \
        "$(echo "$tl" | median)" "-"
    printf '%-28s %12s %8.3f %10s %10s\n' "varnu -c -6" "$plain_size" \
        "$(echo "$plain_size $tl_size" | awk '{print $1 / $2}')" \
        "$(echo "$c_plain" | median)" "$(echo "$l_plain" | median)"
    printf '%-28s %12s %8.3f %10s %10s\n' "varnu -c -6 --solid" "$solid_size" \
        "$(echo "$solid_size $tl_size" | awk '{print $1 / $2}')" \
        "$(echo "$c_solid" | median)" "$(echo "$l_solid" | median)"
done
