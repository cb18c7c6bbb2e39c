#!/usr/bin/env bash
# Builds the libFuzzer configuration (clang, ASan + UBSan, every library instrumented) in
# build/fuzzer (not build/fuzz, which is the fuzz folder of any tree configured in build/) and
# runs each fuzz target for a bounded time from a copy of its seed corpus.
# Usage: scripts/fuzz.sh [seconds per target, default 30] [target ...]. Targets run FUZZ_JOBS
# (default 2) at a time. Fails when a target finds anything (crash, sanitizer report, leak,
# timeout, memory limit); the inputs found are left in build/fuzzer/runs/<target>/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
# A fixed seed (printed) keeps a run repeatable; FUZZ_SEED=0 lets libFuzzer pick one.
seed=${FUZZ_SEED:-1}
echo "fuzzing with seed $seed, $seconds s per target"
shift || true
dir=build/fuzzer
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNU_FUZZ=ON \
  -DVARNU_TESTS=OFF -DVARNU_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
work=$dir/runs
rm -rf "$work"
mkdir -p "$work"
run_one() {
  local t=$1
  local corpus=$work/$t/corpus artifacts=$work/$t/artifacts/
  mkdir -p "$corpus" "$artifacts"
  cp fuzz/corpus/"$t"/* "$corpus"/
  # -timeout: one input may take at most 10 s; -rss_limit_mb and -malloc_limit_mb make any
  # huge allocation a finding.
  if "$dir/fuzz/$t" "$corpus" -seed="$seed" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=1024 -close_fd_mask=1 -print_final_stats=1 \
      -artifact_prefix="$artifacts" >"$work/$t/log" 2>&1; then
    echo "$t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t/log" | grep -o '[0-9]*$') runs, no finding"
  else
    echo "$t: FINDING (log: $work/$t/log)"
    tail -n 40 "$work/$t/log"
    ls "$artifacts"
    return 1
  fi
}
status=0
pids=()
names=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "${FUZZ_JOBS:-2}" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
