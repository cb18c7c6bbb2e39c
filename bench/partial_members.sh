#!/bin/sh
# What one zeroed 4 KiB sector in the middle of a large compressed entry costs: varnu -r
# --partial on an archive without a recovery record, beside plzip's file of the same content
# with the same sector zeroed, read back by lziprecover (when installed) and plzip. For varnu
# the bytes kept are the file's size less the missing ranges its partial line names, each kept
# byte checked against the original at its offset; for lziprecover, what -cd -i writes (the
# intact members and the damaged one's decodable start, shifted, not in place) and what its
# intact members alone hold (--strip=damaged). Wall time of each reading (/usr/bin/time -v),
# median of RUNS rounds.
#
# Usage: bench/partial_members.sh [SIZE_MIB...]     (default: 1024 200)
# Environment: VARNU   the binary to measure (default: build/release/varnu of this repo)
#              LEVEL   the level of varnu and plzip (default: 6)
#              RUNS    rounds (default: 3)
#              WORKDIR where the files go (default: a new directory in /dev/shm, removed after)
set -eu

HERE=$(cd "$(dirname "$0")/.." && pwd)
VARNU=${VARNU:-$HERE/build/release/varnu}
LEVEL=${LEVEL:-6}
RUNS=${RUNS:-3}
TIME=/usr/bin/time
for tool in "$TIME" plzip python3; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "partial_members: $tool is needed (apt-get install time plzip python3)" >&2; exit 1; }
done
[ -x "$VARNU" ] || { echo "partial_members: no varnu binary at $VARNU (set VARNU)" >&2; exit 1; }
RECOVER=
command -v lziprecover >/dev/null 2>&1 && RECOVER=lziprecover
[ -n "$RECOVER" ] || echo "(lziprecover is not installed: its rows are left out)"
OWN_DIR=0
if [ -z "${WORKDIR:-}" ]; then
    WORKDIR=$(mktemp -d /dev/shm/partial_members.XXXXXX)
    OWN_DIR=1
fi
W=$WORKDIR
mkdir -p "$W"
cleanup() { [ "$OWN_DIR" = 1 ] && rm -rf "$W"; return 0; }
trap cleanup EXIT INT TERM

# zero_middle FILE: zeroes the 4 KiB sector (aligned) that holds the file's middle byte.
zero_middle() {
    size=$(stat -c %s "$1")
    dd if=/dev/zero of="$1" bs=4096 seek=$((size / 2 / 4096)) count=1 conv=notrunc 2>/dev/null
}

# timed LABEL COMMAND...: runs the command under $TIME (any exit status), appends its seconds
# to $W/LABEL.times; its standard output goes to $W/LABEL.out.
timed() {
    label=$1
    shift
    "$TIME" -v -o "$W/time.txt" "$@" >"$W/$label.out" 2>"$W/$label.err" || true
    awk -F': ' '/Elapsed \(wall clock\)/ {
        n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; print s }' \
        "$W/time.txt" >>"$W/$label.times"
}

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# kept_varnu ORIGINAL PARTIAL LINE: the bytes the partial line does not name as missing, after
# checking that each of them equals the original's byte at its offset.
kept_varnu() {
    python3 - "$1" "$2" "$3" <<'EOF'
import re, sys
original, partial, line = sys.argv[1], sys.argv[2], sys.argv[3]
m = re.search(r"missing bytes (.*) of (\d+)", line)
if not m:
    sys.exit("no partial line: " + line)
total = int(m.group(2))
missing = []
if m.group(1) != "none":
    for r in m.group(1).split(", "):
        a, b = r.split("-")
        missing.append((int(a), int(b) + 1))
with open(original, "rb") as f:
    want = f.read()
with open(partial, "rb") as f:
    got = f.read()
at = 0
kept = 0
for a, b in missing + [(total, total)]:
    if got[at:a] != want[at:a]:
        sys.exit("a kept byte differs from the original in %d-%d" % (at, a - 1))
    kept += a - at
    at = b
print(kept)
EOF
}

percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f%%", 100 * a / b }'; }

for MIB in ${*:-1024 200}; do
    rm -rf "$W"/*
    echo "== $MIB MiB of mixed data, level -$LEVEL, $(nproc) cores online"
    sh "$HERE/bench/make_mixed.sh" "$W/mixed.bin" "$MIB"
    N=$(stat -c %s "$W/mixed.bin")
    (cd "$W" && "$VARNU" -c "-$LEVEL" mixed.bin >/dev/null)
    plzip "-$LEVEL" -k -c "$W/mixed.bin" >"$W/mixed.bin.lz"
    zero_middle "$W/mixed.bin.varnu"
    zero_middle "$W/mixed.bin.lz"
    echo "archive $(stat -c %s "$W/mixed.bin.varnu") bytes, plzip file $(stat -c %s "$W/mixed.bin.lz")" \
        "bytes, the sector at the middle of each zeroed"
    round=0
    while [ "$round" -lt "$RUNS" ]; do
        rm -rf "$W/out"
        timed varnu "$VARNU" -r "$W/mixed.bin.varnu" "$W/out" --partial
        if [ -n "$RECOVER" ]; then
            timed recover "$RECOVER" -cd -i "$W/mixed.bin.lz"
            timed strip sh -c "$RECOVER --strip=damaged '$W/mixed.bin.lz' | plzip -cd"
        fi
        timed plzip plzip -cd "$W/mixed.bin.lz"
        round=$((round + 1))
    done
    line=$(grep '  partial: ' "$W/varnu.out" || true)
    echo "varnu: $line"
    kept=$(kept_varnu "$W/mixed.bin" "$W/out/mixed.bin.partial" "$line")
    printf '%-40s %8ss  kept %s (%s of %s bytes, each equal to the original in place)\n' \
        "varnu -r --partial" "$(median "$W/varnu.times")" "$(percent "$kept" "$N")" "$kept" "$N"
    if [ -n "$RECOVER" ]; then
        got=$(stat -c %s "$W/recover.out")
        printf '%-40s %8ss  wrote %s (%s bytes, not in place after the damage)\n' \
            "lziprecover -cd -i" "$(median "$W/recover.times")" "$(percent "$got" "$N")" "$got"
        got=$(stat -c %s "$W/strip.out")
        printf '%-40s %8ss  intact members %s (%s bytes)\n' \
            "lziprecover --strip=damaged | plzip -cd" "$(median "$W/strip.times")" \
            "$(percent "$got" "$N")" "$got"
    fi
    got=$(stat -c %s "$W/plzip.out")
    printf '%-40s %8ss  prefix %s (%s bytes)\n' "plzip -cd" "$(median "$W/plzip.times")" \
        "$(percent "$got" "$N")" "$got"
done
