#!/usr/bin/env bash
# What varnu is for, in eight labelled steps on a small example tree: create, list, inspect and
# test an archive; a copy with one flipped bit that the BCH code corrects on -t; a copy damaged
# beyond the code's limit that -d rejects and -r recovers; a copy with a lost 4 KiB sector that
# the recovery record heals. Ends by checking that every restored tree is identical to the
# original. Builds the program first (installing only what building needs).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DVARNU_TESTS=OFF -DVARNU_BENCH=OFF >/dev/null
cmake --build build/demo -j "$(nproc 2>/dev/null || echo 2)" --target varnu >/dev/null
bin=$PWD/build/demo/varnu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

step() { printf '\n== %s\n' "$*"; }
run() { printf '$ varnu %s\n' "$*"; "$bin" "$@"; }
# Flips bit `bit` of byte `offset` of a file in place.
flip() {
  local file=$1 offset=$2 bit=$3 byte
  byte=$(od -An -tu1 -j "$offset" -N1 "$file" | tr -d ' ')
  printf "$(printf '\\%03o' $((byte ^ (1 << bit))))" |
    dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
}

mkdir -p example/notes example/empty
printf 'Data kept for years must come back bit for bit.\n' >example/README.txt
for i in $(seq 1 4000); do echo "line $i of a compressible log"; done >example/notes/log.txt
head -c 65536 /dev/urandom >example/notes/random.bin
"$bin" --version | head -n 1

step "1. create: every entry hashed, compressed, and BCH-encoded (t = 8 bits per codeword)"
run -c example/
step "2. list"
run -l example.varnu
step "3. inspect: the entry headers only, no data read"
run -i example.varnu
step "4. test: decode and verify every entry"
run -t example.varnu

# The first file entry is example/README.txt (entries are sorted): its stored bytes follow the
# 16-byte archive header, the directory entry (80-byte header + "example/") and its own header
# and path.
dir_path=example/ file_path=example/README.txt
data=$((16 + 80 + ${#dir_path} + 80 + ${#file_path}))
step "5. one flipped bit: the code corrects it, and -t says so"
cp example.varnu one-bit.varnu
flip one-bit.varnu $((data + 3)) 2
run -t one-bit.varnu

step "6. nine flipped bits in one codeword, beyond what t = 8 corrects"
cp example.varnu nine-bits.varnu
for i in 0 1 2 3 4 5 6 7 8; do flip nine-bits.varnu $((data + i)) $((i % 8)); done
echo "-d refuses the damaged entry (and extracts the others):"
run -d nine-bits.varnu rejected && echo "unexpected: -d accepted it" || echo "(status $?)"
echo "-r searches past the code's limit; what it writes has passed CRC16 and SHA-256:"
run -r nine-bits.varnu repaired

step "7. a lost 4 KiB sector: the recovery record heals it"
run -q -c --recovery 10 example/ with-record.varnu
cp with-record.varnu lost-sector.varnu
size=$(stat -c %s lost-sector.varnu)
dd if=/dev/zero of=lost-sector.varnu bs=4096 seek=$((size / 4096 / 2)) count=1 conv=notrunc \
  status=none
run -t lost-sector.varnu && echo "unexpected: -t found nothing" || echo "(status $?)"
echo "-r rebuilds the lost blocks from the record's parity, then recovers every entry:"
run -r lost-sector.varnu healed

step "8. every restored tree is identical to the original"
run -q -d example.varnu restored
for tree in restored repaired healed; do
  diff -r example "$tree/example" >/dev/null && echo "$tree/example: identical" ||
    { echo "$tree/example: DIFFERS"; exit 1; }
done
