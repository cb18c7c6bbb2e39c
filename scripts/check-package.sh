#!/usr/bin/env bash
# Builds the Debian package of a built tree (cpack -G DEB, into a temporary directory) and
# checks it with lintian: no error passes (warnings are printed). Usage: check-package.sh
# BUILD_DIR. Exits 77 (skipped) when lintian or dpkg-shlibdeps is missing outside CI.
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in lintian dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    [ -n "${CI:-}" ] && { echo "$tool is missing"; exit 1; }
    echo "$tool is missing: package not checked"; exit 77
  fi
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null)
deb=$(ls "$out"/varnu_*.deb)
# lintian declines to be run as root only by a notice on standard error.
lintian --fail-on error "$deb" 2> >(grep -v 'running with root privileges' >&2)
for path in ./usr/bin/varnu ./usr/share/man/man1/varnu.1.gz ./usr/share/doc/varnu/copyright \
            ./usr/share/doc/varnu/changelog.gz; do
  dpkg-deb -c "$deb" | awk '{print $6}' | grep -qx "$path" || { echo "package lacks $path"; exit 1; }
done
echo "package $(basename "$deb"): lintian finds no error"
