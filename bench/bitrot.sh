#!/usr/bin/env bash
# Bit-rot sweep: builds the Release configuration in build/release and runs the BitrotLong
# sweep (tests/cli/bitrot_test.cpp): a sample archive of about 3.5 MiB with several codes,
# damaged at stored-byte rates 1e-7 .. 1e-3 and with 1, 8 and 64 bits flipped anywhere
# (headers included), 5 fixed seeds per row. Every copy goes through -t, -d and -r with the
# no-false-OK checks; the table shows the files intact after -d and after -r and the time
# per copy. Fails when any check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/release
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVARNU_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target varnu test_cli
"$dir/tests/test_cli" --gtest_filter='BitrotLong.*' | tee "$dir/bitrot.log" | grep -E '^(\||sample:|\[  (PASSED|FAILED))'
grep -q '^\[  PASSED' "$dir/bitrot.log"
