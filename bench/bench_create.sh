#!/bin/sh
# Creation speed and memory against tar | lzip on the same tree: wall time and peak memory
# (GNU time), each command run RUNS times, alternating, medians printed side by side.
# Usage: bench/bench_create.sh VARNU_BINARY [TREE (default /usr/include)] [RUNS (default 3)]
set -eu
VARNU=$(realpath "$1")
TREE=${2:-/usr/include}
RUNS=${3:-3}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp -r "$TREE" "$WORK/tree"
cd "$WORK"

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

for i in $(seq "$RUNS"); do
    /usr/bin/time -f '%e %M' -o v.$i "$VARNU" -y -c tree out.varnu >/dev/null 2>&1 || true
    /usr/bin/time -f '%e %M' -o l.$i sh -c 'tar -cf - tree | lzip -6 > out.tar.lz' 2>/dev/null
done
vt=$(cat v.* | awk '{print $1}' | median); vm=$(cat v.* | awk '{print $2}' | median)
lt=$(cat l.* | awk '{print $1}' | median); lm=$(cat l.* | awk '{print $2}' | median)
printf '%-22s %10s %14s %12s\n' command "wall (s)" "peak (KiB)" "size (B)"
printf '%-22s %10s %14s %12s\n' "varnu -c" "$vt" "$vm" "$(stat -c %s out.varnu)"
printf '%-22s %10s %14s %12s\n' "tar | lzip -6" "$lt" "$lm" "$(stat -c %s out.tar.lz)"
awk -v a="$vt" -v b="$lt" 'BEGIN {printf "time ratio varnu / tar+lzip: %.2f\n", a / b}'
