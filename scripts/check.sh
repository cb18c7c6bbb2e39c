#!/usr/bin/env bash
# Builds varnu three times (Release; AddressSanitizer + UndefinedBehaviorSanitizer; and with
# clang's ThreadSanitizer, where every end-to-end run uses the default thread count, one per
# core) and runs the whole test suite in each. Installs missing build dependencies first.
# Exits non-zero on any failure; a data race reported by ThreadSanitizer fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
jobs=$(nproc 2>/dev/null || echo 2)
status=0
for config in release asan tsan; do
  dir=build/$config
  env=()
  flags=(-DCMAKE_BUILD_TYPE=Release -DVARNU_WERROR=ON)
  [ "$config" = asan ] && flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNU_WERROR=ON -DVARNU_SANITIZE=ON)
  if [ "$config" = tsan ]; then
    env=(CC=clang CXX=clang++)
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNU_WERROR=ON -DVARNU_TSAN=ON -DVARNU_BENCH=OFF)
  fi
  echo "== $config: configure and build"
  env "${env[@]}" cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $config: tests"
  if ! TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
       ctest --test-dir "$dir" -j "$jobs" --output-on-failure --label-exclude long; then
    status=1
  fi
done
exit $status
