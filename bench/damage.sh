#!/usr/bin/env bash
# Whole-archive damage, -d beside -r: the tree (default: the first 20 directories of
# /usr/include in name order) is archived with the default options, and again with
# --recovery 5, then copies are damaged over all their bytes (headers, paths and the archive
# header included): bit errors at 1e-6 and 1e-5, one flipped bit in one entry header chosen at
# random, a zeroed run of 4% of the file, 1% of its 4 KiB sectors zeroed, and the last 1% cut
# off, three seeds each. A file counts only when it comes back bit for bit under its own name.
# The table shows, per trial, the files -d, -r --level 0 and -r bring back and the files whose
# entries are whole in the damaged copy (for one header bit: all but that entry); every trial
# checks that -r brings back every file -d does and -d every file -r brings back at L0, and
# with the record that -d brings back every file.
# With C_OPTS=--solid (more options of both -c runs) the small files go into solid groups, and
# a member counts as whole when its group's index entry and data entry headers are untouched,
# the index's codewords hold at most t = 8 flipped bits each, and its bytes come out of the data's
# lzip member before the first codeword with more (decoded by Python's own LZMA decoder): what
# standard decoding alone must give back of a damaged group.
#   bench/damage.sh [TREE] [SEEDS]    (needs python3; VARNU=binary; R_OPTS: more options of -r,
#   such as --time-budget 10 on a loaded machine; C_OPTS: more options of -c)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
varnu=${VARNU:-$here/build/release/varnu}
seeds=${2:-3}
command -v python3 >/dev/null || { echo "damage: python3 is missing" >&2; exit 1; }
[ -x "$varnu" ] || { echo "damage: build varnu first ($varnu)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree"
if [ $# -ge 1 ] && [ -n "$1" ]; then
  cp -a "$1" "$work/tree/"
else
  for d in $(ls -d /usr/include/*/ | sort | head -20); do cp -aL "$d" "$work/tree/" 2>/dev/null || true; done
fi
cd "$work"
files=$(find tree -type f | wc -l)
"$varnu" -c -y ${C_OPTS:-} tree a.varnu >/dev/null
"$varnu" -c -y ${C_OPTS:-} --recovery 5 tree b.varnu >/dev/null
echo "tree: $files files, archive $(stat -c %s a.varnu) bytes, with --recovery 5 $(stat -c %s b.varnu) bytes"

cat >damage.py <<'PY'
import lzma, random, struct, sys
kind, seed, src, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
b = bytearray(open(src, 'rb').read())
clean = bytes(b)
rng = random.Random(seed)
# Entry headers, walked from the sound archive: (offset, end, is a file) of each entry; solid
# group entries apart, in groups (index and data header offsets).
entries, groups, headers, pos = [], [], [], 16
while struct.unpack_from('<H', b, pos)[0] != 0:
    n = struct.unpack_from('<H', b, pos)[0]
    stored = struct.unpack_from('<Q', b, pos + 14)[0]
    flags = b[pos + 4]
    headers.append((pos, not flags & 0xC2))
    if flags & 0x40:
        groups.append([pos])
    elif flags & 0x80:
        groups[-1].append(pos)
    else:
        entries.append((pos, pos + 80 + n + stored, not flags & 0x02))
    pos += 80 + n + stored
whole = sum(1 for e in entries if e[2])
if kind.startswith('ber'):
    rate = float(kind[3:])
    for _ in range(max(1, round(rate * 8 * len(b)))):
        bit = rng.randrange(8 * len(b))
        b[bit // 8] ^= 0x80 >> (bit % 8)
elif kind == 'header':
    at, is_file = rng.choice(headers)
    bit = rng.randrange(8 * 80)
    b[at + bit // 8] ^= 0x80 >> (bit % 8)
    whole -= 1 if is_file else 0
elif kind == 'cut':
    cut = len(b) - len(b) // 100
    whole = sum(1 for s, e, f in entries if f and e <= cut)
    b = b[:cut]
elif kind == 'zero4%':
    n = len(b) * 4 // 100
    at = rng.randrange(len(b) - n)
    b[at:at + n] = bytes(n)
    whole = sum(1 for s, e, f in entries if f and (e <= at or s >= at + n))
elif kind == 'sectors1%':
    sectors = (len(b) + 4095) // 4096
    hit = rng.sample(range(sectors), max(1, sectors // 100))
    for k in hit:
        b[k * 4096:(k + 1) * 4096] = bytes(len(b[k * 4096:(k + 1) * 4096]))
    whole = sum(1 for s, e, f in entries
                if f and not any(k * 4096 < e and (k + 1) * 4096 > s for k in hit))
open(out, 'wb').write(b)

# The solid groups' members that standard decoding alone gives back.
def lzip_prefix(blob):
    # The content an lzip member's bytes give, as far as they go.
    if len(blob) < 6 or blob[:4] != b'LZIP':
        return b''
    dict_size = 1 << (blob[5] & 0x1f)
    dict_size -= dict_size // 16 * ((blob[5] >> 5) & 7)
    d = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[
        {'id': lzma.FILTER_LZMA1, 'dict_size': dict_size, 'lc': 3, 'lp': 0, 'pb': 2}])
    try:
        return d.decompress(blob[6:])
    except lzma.LZMAError:
        return b''

def geometry(at):
    # (path length, stored size, blob size, level, data bytes and parity bytes per codeword).
    n = struct.unpack_from('<H', clean, at)[0]
    stored, blob = struct.unpack_from('<QQ', clean, at + 14)
    # t = 8: a blob too long for one codeword takes the m = 22 code (22 parity bytes).
    k22 = (4194303 - 176) // 8
    if stored == blob + -(-blob // k22) * 22 and blob > k22:
        k, np_ = k22, 22
    else:
        k, np_ = max(blob, 1), stored - blob
    return n, stored, blob, clean[at + 2], k, np_

def first_hit(at):
    # The blob offset where the first codeword with more than t flipped bits (or cut) starts
    # (None: none; -1: the header or path was hit), and the blob as it was written.
    n, stored, blob_len, level, k, np_ = geometry(at)
    if bytes(b[at:at + 80 + n]) != clean[at:at + 80 + n]:
        return -1, b''
    base = at + 80 + n
    blob = bytearray()
    hit = None
    for c, off in enumerate(range(0, stored, k + np_)):
        end = min(off + k + np_, stored)
        was, now = clean[base + off:base + end], bytes(b[base + off:base + end])
        flips = len(was) - len(now) + sum(bin(x ^ y).count('1') for x, y in zip(was, now))
        if hit is None and (len(now) < len(was) or flips > 8):
            hit = c * k
        blob += was[:min(k, end - off)]
    return hit, bytes(blob)

for g in groups:
    if len(g) != 2:
        continue
    index_hit, index_blob = first_hit(g[0])
    data_hit, data_blob = first_hit(g[1])
    if index_hit is not None or data_hit == -1:
        continue
    index = lzip_prefix(index_blob) if clean[g[0] + 2] else index_blob
    count = struct.unpack_from('<I', index, 16)[0]
    data_level = clean[g[1] + 2]
    if data_hit is None:
        reach = len(index) and struct.unpack_from('<Q', index, 20)[0]
    else:
        reach = len(lzip_prefix(data_blob[:data_hit])) if data_level else data_hit
    at, offset = 60, 0
    for _ in range(count):
        path_len = struct.unpack_from('<H', index, at)[0]
        size = struct.unpack_from('<Q', index, at + 14)[0]
        if offset + size <= reach:
            whole += 1
        offset += size
        at += 54 + path_len
print(whole)
PY

cat >count.py <<'PY'
import os, sys
tree, out = sys.argv[1], sys.argv[2]
good = set()
for root, _, names in os.walk(tree):
    for name in names:
        p = os.path.join(root, name)
        q = os.path.join(out, p)
        if os.path.isfile(q) and not os.path.islink(q):
            with open(p, 'rb') as f1, open(q, 'rb') as f2:
                if f1.read() == f2.read():
                    good.add(p)
print(' '.join(sorted(good)))
PY

fails=0
echo "| archive | damage | seed | files whole | -d | -r L0 | -r | -r >= -d >= -r L0 | -d s | -r s |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for arc in a b; do
  for kind in ber1e-6 ber1e-5 header zero4% sectors1% cut; do
    for seed in $(seq 1 "$seeds"); do
      whole=$(python3 damage.py "$kind" "$seed" $arc.varnu d.varnu)
      rm -rf od or0 or
      t0=$(date +%s.%N)
      "$varnu" -d -y d.varnu od >/dev/null 2>&1 || true
      t1=$(date +%s.%N)
      "$varnu" -r ${R_OPTS:-} d.varnu or >/dev/null 2>&1 || true
      t2=$(date +%s.%N)
      "$varnu" -r --level 0 d.varnu or0 >/dev/null 2>&1 || true
      python3 count.py tree od | tr ' ' '\n' | sed '/^$/d' | sort >d.good
      python3 count.py tree or | tr ' ' '\n' | sed '/^$/d' | sort >r.good
      python3 count.py tree or0 | tr ' ' '\n' | sed '/^$/d' | sort >r0.good
      nd=$(wc -l <d.good)
      nr=$(wc -l <r.good)
      nr0=$(wc -l <r0.good)
      sup=yes
      if comm -23 d.good r.good | grep -q . || comm -13 d.good r0.good | grep -q .; then
        sup=no; fails=$((fails + 1))
      fi
      # With the record, every file comes back from -d.
      if [ $arc = b ] && [ "$nd" -ne "$files" ]; then
        sup="$sup, not all"; fails=$((fails + 1))
      fi
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f |\n' \
        "$([ $arc = a ] && echo plain || echo 'recovery 5')" "$kind" "$seed" "$whole" "$nd" "$nr0" "$nr" "$sup" \
        "$(echo "$t1 - $t0" | bc)" "$(echo "$t2 - $t1" | bc)"
      [ "$kind" = cut ] && break
    done
  done
done
[ "$fails" -eq 0 ] || { echo "damage: $fails trial(s) missed a target" >&2; exit 1; }
