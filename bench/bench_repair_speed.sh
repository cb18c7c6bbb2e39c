#!/bin/sh
# Repair speed of varnu -r beside par2 repair on the same 4 MiB file of random bytes (stored raw,
# eight m = 22 codewords): t + 1 flipped bits in one codeword at t = 8 and t = 32, and in two
# codewords at t = 8; par2 repairs the same file with the same number of flipped bits (5%
# redundancy, par2 on one thread: its default thread team spins badly on a loaded machine).
# varnu runs with --threads 1 and with every core. Wall time, median of RUNS
# rounds; in each round every command runs once, one after the other. Seeds are fixed.
#
# Usage: bench/bench_repair_speed.sh [RUNS]      (default 3)
# Environment: VARNU   the binary to measure (default: build/release/varnu of this repo)
#              WORKDIR where the files go (default: a new directory in /tmp)
set -eu

RUNS=${1:-3}
HERE=$(cd "$(dirname "$0")/.." && pwd)
VARNU=${VARNU:-$HERE/build/release/varnu}
for tool in par2 python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "bench_repair_speed: $tool is needed" >&2; exit 1; }
done
[ -x "$VARNU" ] || { echo "bench_repair_speed: no varnu binary at $VARNU (set VARNU)" >&2; exit 1; }
W=${WORKDIR:-$(mktemp -d /tmp/bench_repair_speed.XXXXXX)}
mkdir -p "$W"
CORES=$(nproc)

# flip FILE OFFSET CW_SIZE CW_BITS COUNT SEED CODEWORD...: COUNT distinct bits of each codeword
# (bit k = bit 7 - k % 8 of byte k / 8 of the codeword) starting at byte OFFSET of FILE.
flip() {
    python3 - "$@" <<'EOF'
import random, sys
path, offset, cw_size, bits, count, seed = sys.argv[1], *map(int, sys.argv[2:7])
data = bytearray(open(path, 'rb').read())
for cw in map(int, sys.argv[7:]):
    rng = random.Random(seed * 1000 + cw)
    for k in rng.sample(range(bits), count):
        data[offset + cw * cw_size + k // 8] ^= 0x80 >> (k % 8)
open(path, 'wb').write(data)
EOF
}

python3 -c "import random; r = random.Random(17); open('$W/big.bin', 'wb').write(bytes(r.getrandbits(8) for _ in range(4 << 20)))"
cd "$W"

# case NAME E T CODEWORDS...: a damaged archive NAME.varnu made with -e E (t = T).
make_case() {
    name=$1; e=$2; t=$3; shift 3
    rm -f "$name.varnu"
    "$VARNU" -c -0 -e "$e" -y big.bin "$name.varnu" >/dev/null
    # m = 22: n = 2^22 - 1 bits, p = 22 t parity bits, k = (n - p) / 8 data bytes per codeword.
    p=$((22 * t)); k=$(((4194303 - p) / 8)); np=$(((p + 7) / 8))
    offset=$((16 + 80 + 7)) # archive header, entry header, "big.bin"
    flip "$name.varnu" "$offset" $((k + np)) $((8 * k + p)) $((t + 1)) 5 "$@"
}
make_case t8 4 8 3
make_case t32 6 32 3
make_case t8two 4 8 3 5
cp big.bin par.bin
par2 create -q -q -r5 par.bin >/dev/null
cp par.bin par.clean

seconds() { # runs the command, prints its wall time in seconds
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    awk "BEGIN { print $end - $start }"
}
median() { sort -n | awk '{a[NR] = $1} END {printf "%.3f", a[int((NR + 1) / 2)]}'; }

: > times.txt
i=0
while [ "$i" -lt "$RUNS" ]; do
    for c in t8 t32 t8two; do
        for threads in 1 "$CORES"; do
            rm -rf out
            echo "$c/$threads $(seconds "$VARNU" -r --threads "$threads" -o out "$c.varnu")" >> times.txt
            cmp -s out/big.bin big.bin || echo "bench_repair_speed: $c/$threads did not recover" >&2
        done
    done
    for bits in 9 33 18; do
        cp par.clean par.bin
        python3 -c "
import random
r = random.Random($bits); d = bytearray(open('par.bin', 'rb').read())
for k in r.sample(range(8 * len(d)), $bits): d[k // 8] ^= 0x80 >> (k % 8)
open('par.bin', 'wb').write(d)"
        echo "par2/$bits $(seconds par2 repair -q -q -t1 par.bin.par2)" >> times.txt
        rm -f par.bin.1
    done
    i=$((i + 1))
done

row() { grep "^$1 " times.txt | awk '{print $2}' | median; }
echo "case (4 MiB stored entry, m = 22)        | -r --threads 1 | -r --threads $CORES | par2 repair (same bits)"
echo "t = 8, 9 bits in one codeword            | $(row t8/1) s | $(row "t8/$CORES") s | $(row par2/9) s"
echo "t = 32, 33 bits in one codeword          | $(row t32/1) s | $(row "t32/$CORES") s | $(row par2/33) s"
echo "t = 8, 9 bits in each of two codewords   | $(row t8two/1) s | $(row "t8two/$CORES") s | $(row par2/18) s"
echo "(median of $RUNS rounds; files in $W)"
