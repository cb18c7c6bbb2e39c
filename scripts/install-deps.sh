#!/usr/bin/env bash
# Installs what building and testing varnu needs on Debian, only when something is missing.
set -euo pipefail
packages=(cmake make g++ liblz-dev libisal-dev libgtest-dev libbenchmark-dev clang libclang-rt-14-dev strace)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
