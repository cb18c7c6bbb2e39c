#!/bin/sh
# Writes MIB MiB of mixed data to FILE: text, zeros and random bytes in 1 MiB pieces,
# compressible, but not trivially. The input of the benchmarks of one large file.
# Usage: bench/make_mixed.sh FILE MIB
set -eu
i=0
while [ "$i" -lt "$2" ]; do
    case $((i % 4)) in
    0) head -c 1048576 /dev/urandom ;;
    1) head -c 1048576 /dev/zero ;;
    *) seq "$((i * 100000))" "$((i * 100000 + 140000))" | head -c 1048576 ;;
    esac
    i=$((i + 1))
done >"$1"
