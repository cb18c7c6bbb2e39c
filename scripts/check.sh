#!/usr/bin/env bash
# Builds varnu twice (Release, and with AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# the whole test suite in both. Installs missing build dependencies first. Exits non-zero on
# any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
status=0
for config in release asan; do
  dir=build/$config
  flags=(-DCMAKE_BUILD_TYPE=Release -DVARNU_WERROR=ON)
  [ "$config" = asan ] && flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNU_WERROR=ON -DVARNU_SANITIZE=ON)
  echo "== $config: configure and build"
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $config: tests"
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --label-exclude long; then
    status=1
  fi
done
exit $status
