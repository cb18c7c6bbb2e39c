#!/usr/bin/env bash
# Builds varnu (installing what is missing) and runs it on a built-in example tree:
# archives it, tests the archive, lists it, extracts it again, and tests a copy with one
# flipped bit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)" --target varnu >/dev/null
bin=$PWD/build/release/varnu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/example/notes" "$work/example/empty"
printf 'Data kept for years must come back bit for bit.\n' > "$work/example/README.txt"
for i in $(seq 1 200); do echo "line $i of a compressible log"; done > "$work/example/notes/log.txt"
head -c 4096 /dev/urandom > "$work/example/notes/random.bin"
cd "$work"
"$bin" --help | head -n 1 || true
"$bin" -c example/ || exit $?
"$bin" -t example.varnu || exit $?
"$bin" -l example.varnu || exit $?
"$bin" -d example.varnu restored || exit $?
diff -r example restored/example && echo "restored tree is identical"
# Flip one bit inside the first file's stored bytes: the test corrects it and says so.
cp example.varnu damaged.varnu
byte=$(od -An -tu1 -j 230 -N1 damaged.varnu | tr -d ' ')
printf "$(printf '\\%03o' $((byte ^ 4)))" | dd of=damaged.varnu bs=1 seek=230 conv=notrunc status=none
"$bin" -t damaged.varnu
