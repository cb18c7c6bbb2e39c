# Sourced by the benchmarks that time commands side by side (W: their work directory).
# run LABEL COMMAND...: runs the command under /usr/bin/time -v and appends "seconds kilobytes"
# (wall time, peak resident memory) to $W/LABEL.times; its output goes to $W/LABEL.log. A
# failing command stops the benchmark.
run() {
    label=$1
    shift
    if ! /usr/bin/time -v -o "$W/$label.t" "$@" >"$W/$label.log" 2>&1; then
        echo "$(basename "$0"): $label failed:" >&2
        tail -5 "$W/$label.log" >&2
        exit 1
    fi
    awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0;
                                          for (i = 1; i <= n; ++i) s = s * 60 + p[i] }
               /Maximum resident set size/ { kb = $2 }
               END { print s, kb }' "$W/$label.t" >>"$W/$label.times"
}

# median FILE COLUMN: the median of one column of a .times file.
median() {
    sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}
