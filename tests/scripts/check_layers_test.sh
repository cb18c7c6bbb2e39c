#!/usr/bin/env bash
# The layering check fails on each way a tree can break the arrows (an include against them, a
# bottom folder using one listed before it, a library linked against them) and passes the same
# tree without the fault. Each case is a small tree of its own: a README with arrows, a
# CMakeLists.txt with the modules' links and one header per folder.
set -euo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

# make_tree DIR: ops -> archive -> bch, platform runtime below all of them.
make_tree() {
  mkdir -p "$1"/src/{ops,archive,bch,platform,runtime}
  cat >"$1/README.md" <<'MD'
# fixture

## Source layout and dependency arrows

```
ops     -> archive
archive -> bch
platform runtime below all of them
```
MD
  cat >"$1/CMakeLists.txt" <<'CM'
varnu_module(varnu_runtime SOURCES ${RUNTIME_SOURCES})
varnu_module(varnu_platform SOURCES ${PLATFORM_SOURCES} DEPS varnu_runtime)
varnu_module(varnu_bch SOURCES ${BCH_SOURCES} DEPS varnu_runtime)
varnu_module(varnu_archive SOURCES ${ARCHIVE_SOURCES} DEPS varnu_bch varnu_platform varnu_runtime)
varnu_module(varnu_ops SOURCES ${OPS_SOURCES} DEPS varnu_archive varnu_bch varnu_platform varnu_runtime lzlib::lzlib)
CM
  printf '#include "archive/archive.h"\n#include "bch/bch.h"\n#include "runtime/runtime.h"\n' >"$1/src/ops/ops.h"
  printf '#include "bch/bch.h"\n#include "platform/platform.h"\n' >"$1/src/archive/archive.h"
  printf '#include "runtime/runtime.h"\n' >"$1/src/bch/bch.h"
  printf '#include "runtime/runtime.h"\n' >"$1/src/platform/platform.h"
  printf '#pragma once\n' >"$1/src/runtime/runtime.h"
}

# expect NAME STATUS PATTERN: the check's status on the case's tree, and a line of its output.
expect() {
  local out status=0
  out=$(bash "$check" "$scratch/$1" 2>&1) || status=$?
  if [ "$status" != "$2" ] || ! grep -q -- "$3" <<<"$out"; then
    echo "FAIL $1: status $status (expected $2), output: ${out:-none}"
    failed=1
  else
    echo "ok $1"
  fi
}

make_tree "$scratch/sound"
expect sound 0 ''

make_tree "$scratch/include-up"
printf '#include "ops/ops.h"\n' >>"$scratch/include-up/src/bch/bch.h"
expect include-up 1 'src/bch/bch.h includes ops/, which bch/ must not use'

make_tree "$scratch/include-across"
printf '#include "ops/ops.h"\n' >>"$scratch/include-across/src/archive/archive.h"
expect include-across 1 'includes ops/, which archive/ must not use'

make_tree "$scratch/bottom-upwards"
printf '#include "platform/platform.h"\n' >>"$scratch/bottom-upwards/src/runtime/runtime.h"
expect bottom-upwards 1 'includes platform/, which runtime/ must not use'

make_tree "$scratch/bottom-uses-top"
printf '#include "bch/bch.h"\n' >>"$scratch/bottom-uses-top/src/platform/platform.h"
expect bottom-uses-top 1 'includes bch/, which platform/ must not use'

make_tree "$scratch/link-up"
sed -i 's/varnu_module(varnu_bch SOURCES ${BCH_SOURCES} DEPS varnu_runtime)/varnu_module(varnu_bch SOURCES ${BCH_SOURCES} DEPS varnu_archive varnu_runtime)/' \
  "$scratch/link-up/CMakeLists.txt"
expect link-up 1 'links varnu_bch with varnu_archive, which bch/ must not use'

[ "$failed" = 0 ] && echo "check-layers: every case as expected"
exit "$failed"
