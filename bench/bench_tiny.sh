#!/bin/sh
# The cost of one entry without content: -c --threads 1 of COUNT empty files at the default
# options, at -9 -e 7 and at -0 -e 0, median wall time of RUNS rounds, printed as microseconds
# per entry beside the whole run.
#
# Usage: bench/bench_tiny.sh [COUNT] [RUNS]      (defaults: 20000, 3)
# Environment: VARNU   the binary to measure (default: build/release/varnu of this repo)
#              WORKDIR where the files and the archives go (default: a new directory in /tmp)
set -eu

HERE=$(cd "$(dirname "$0")/.." && pwd)
VARNU=${VARNU:-$HERE/build/release/varnu}
COUNT=${1:-20000}
RUNS=${2:-3}
[ -x "$VARNU" ] || { echo "bench_tiny: no varnu binary at $VARNU (set VARNU)" >&2; exit 1; }
W=${WORKDIR:-$(mktemp -d /tmp/bench_tiny.XXXXXX)}
rm -rf "$W/tiny"
mkdir -p "$W/tiny"
(cd "$W/tiny" && seq 1 "$COUNT" | xargs touch)
cd "$W"

# seconds COMMAND...: wall seconds of one run (output dropped).
seconds() {
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$start $end" | awk '{ printf "%.4f\n", $2 - $1 }'
}

printf '%-12s %10s %12s\n' options 'median s' 'us/entry'
for options in "" "-9 -e 7" "-0 -e 0"; do
    : >"$W/times"
    for _ in $(seq 1 "$RUNS"); do
        # shellcheck disable=SC2086 # options holds several words
        seconds "$VARNU" -c -y -q --threads 1 $options tiny "$W/tiny.varnu" >>"$W/times"
    done
    median=$(sort -n "$W/times" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    awk -v o="${options:-default}" -v s="$median" -v n="$((COUNT + 1))" \
        'BEGIN { printf "%-12s %10.3f %12.1f\n", o, s, s * 1e6 / n }'
done
echo "($COUNT empty files and their directory; the work directory $W is kept)"
