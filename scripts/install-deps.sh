#!/usr/bin/env bash
# Installs on Debian what varnu needs, only what is missing.
#   install-deps.sh         building the program: cmake, make, g++, lzlib, ISA-L
#   install-deps.sh --test  also the test, benchmark and fuzz tools that check.sh, fuzz.sh and
#                           .ci/run use: GoogleTest, Google Benchmark, clang with its runtime
#                           (sanitizers, libFuzzer), strace, man-db, and dpkg-dev and lintian for
#                           the package
set -euo pipefail
packages=(cmake make g++ liblz-dev libisal-dev)
with_tests=0
case "${1:-}" in
  "") ;;
  --test) with_tests=1
          packages+=(libgtest-dev libbenchmark-dev clang strace man-db dpkg-dev file lintian) ;;
  *) echo "usage: $0 [--test]" >&2; exit 1 ;;
esac
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=0
install_missing() {
  local missing=() p
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  [ $updated = 1 ] || { $sudo apt-get update; updated=1; }
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}
install_missing "${packages[@]}"
[ $with_tests = 1 ] || exit 0
# The clang runtime must match the clang installed: the release's default package when it
# has one, else the one named after clang's major version.
if apt-cache show libclang-rt-dev >/dev/null 2>&1; then
  install_missing libclang-rt-dev
else
  major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
  install_missing "libclang-rt-$major-dev"
fi
