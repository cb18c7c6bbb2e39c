#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and checks what a user gets: the program runs
# from there (--version, and a create/test round trip), the compressed manual page renders with
# man -l, the completions are in place (the bash one parses) and so are the copyright file and
# the changelog. Usage: check-install.sh BUILD_DIR.
# Exits 77 (skipped) when man is missing outside CI.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
bin=$prefix/bin/varnu
page=$prefix/share/man/man1/varnu.1.gz
[ -x "$bin" ] || { echo "no binary at $bin"; exit 1; }
"$bin" --version | grep -q '^varnu [0-9]' || { echo "--version failed"; exit 1; }
mkdir "$prefix/work" "$prefix/work/in"
echo "installed" >"$prefix/work/in/a.txt"
(cd "$prefix/work" && "$bin" -q -c in >/dev/null && "$bin" -t in.varnu >/dev/null) ||
  { echo "installed binary cannot create and test an archive"; exit 1; }
[ -f "$prefix/share/bash-completion/completions/varnu" ] || { echo "no bash completion"; exit 1; }
[ -f "$prefix/share/zsh/vendor-completions/_varnu" ] || { echo "no zsh completion"; exit 1; }
bash -n "$prefix/share/bash-completion/completions/varnu"
[ -f "$page" ] || { echo "no manual page at $page"; exit 1; }
for doc in copyright changelog.gz; do
  [ -f "$prefix/share/doc/varnu/$doc" ] || { echo "no $doc in share/doc/varnu"; exit 1; }
done
if ! command -v man >/dev/null; then
  [ -n "${CI:-}" ] && { echo "man is missing"; exit 1; }
  echo "man is missing: manual page not rendered"; exit 77
fi
text=$(MANWIDTH=80 man -l -P cat "$page" 2>"$prefix/man.err")
[ ! -s "$prefix/man.err" ] || { echo "man reports:"; cat "$prefix/man.err"; exit 1; }
for section in NAME SYNOPSIS OPTIONS SELECTORS "EXIT STATUS" "ARCHIVE FORMAT" EXAMPLES; do
  grep -q "^$section" <<<"$text" || { echo "manual page lacks $section"; exit 1; }
done
# Every option the usage text names is in the manual page.
for option in $("$bin" -h | grep -oE '^  (-[a-zA-Z0-9-]+)' | awk '{print $1}' | sort -u); do
  [ "$option" = "-0" ] && continue
  grep -qF -- "$option" <<<"$text" || { echo "manual page lacks $option"; exit 1; }
done
echo "install to $prefix: binary, manual page and completions in place"
