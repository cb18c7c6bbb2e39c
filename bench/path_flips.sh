#!/usr/bin/env bash
# Flipped bits in stored paths: the C headers (/usr/include/*.h) are archived with the default
# options; every single bit of six stored paths (seeded choice) is flipped in turn, then 60
# seeded pairs of bits in them, and -t, -l, -d and -r run on each copy. A run counts as wrong
# when it ends with status 0 and shows or writes a name that is not the archive's own, or
# writes a file whose bytes are not that file's. The target is 0 wrong runs.
#   bench/path_flips.sh    (needs python3; VARNU=binary)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exec python3 - "${VARNU:-$here/build/release/varnu}" <<'PY'
import os, random, shutil, subprocess, sys, tempfile
V = sys.argv[1]
work = tempfile.mkdtemp(prefix="pathflips-")
src = os.path.join(work, "include")
os.mkdir(src)
for n in sorted(os.listdir("/usr/include")):
    p = os.path.join("/usr/include", n)
    if n.endswith(".h") and os.path.isfile(p):
        shutil.copy(p, src)
subprocess.run([V, "-c", "-q", "include", "h.varnu"], cwd=work, check=True)
data = open(os.path.join(work, "h.varnu"), "rb").read()
names = ["include/"] + ["include/" + n for n in sorted(os.listdir(src))]
rng = random.Random(1)
picked = rng.sample(names[1:], 6)
def runs(blob):
    path = os.path.join(work, "x.varnu")
    open(path, "wb").write(blob)
    bad = 0
    for mode in (["-t"], ["-l"], ["-d", "x.varnu", "o"], ["-r", "x.varnu", "o"]):
        shutil.rmtree(os.path.join(work, "o"), ignore_errors=True)
        args = [V] + (mode if len(mode) > 1 else mode + ["x.varnu"])
        r = subprocess.run(args, cwd=work, capture_output=True, text=True, errors="replace")
        if r.returncode != 0:
            continue
        written = []
        for root, dirs, files in os.walk(os.path.join(work, "o")):
            for f in files:
                written.append(os.path.relpath(os.path.join(root, f), os.path.join(work, "o")))
        shown = [l.split()[0] for l in r.stdout.splitlines() if l.startswith("  include/") or l.startswith("include/")]
        shown = [s.rstrip(":") for s in shown]
        wrong = [w for w in written if w not in names] + [s for s in shown if s not in names and s.rstrip("/") + "/" not in names]
        for w in written:
            if w in names and open(os.path.join(work, "o", w), "rb").read() != open(os.path.join(work, w), "rb").read():
                wrong.append(w)
        if wrong:
            bad += 1
    return bad
total = bad = 0
for name in picked:
    at = data.find(name.encode())
    for bit in range(len(name) * 8):
        b = bytearray(data); b[at + bit // 8] ^= 0x80 >> (bit % 8)
        total += 4; bad += runs(bytes(b))
one_total, one_bad = total, bad
for _ in range(60):
    name = rng.choice(picked); at = data.find(name.encode())
    x, y = rng.sample(range(len(name) * 8), 2)
    b = bytearray(data)
    for bit in (x, y): b[at + bit // 8] ^= 0x80 >> (bit % 8)
    total += 4; bad += runs(bytes(b))
print("files %d; one bit: %d runs, %d with a wrong name and status 0; two bits: %d runs, %d" % (len(names) - 1, one_total, one_bad, total - one_total, bad - one_bad))
shutil.rmtree(work)
PY
