#!/usr/bin/env python3
# Prints the BCH generator table embedded in src/bch/bch_catalogue.cpp. The generator of the
# code (m, t) is the product of the distinct minimal polynomials of alpha^1, alpha^3, ...,
# alpha^(2t-1) in GF(2^m); each is stored least significant coefficient first, bit i of the
# byte sequence = coefficient of x^i, (m*t + 8) // 8 bytes; then the catalogue records
# {id, m, t, parity_bits, n, generator_bytes, generator_offset}. Usage: gen_bch_generators.py

POLY = {7: 0xef, 8: 0x12b, 9: 0x3e3, 10: 0x74d, 11: 0xe27, 12: 0x1745, 13: 0x294b,
        14: 0x4627, 15: 0xb3d7, 16: 0x15fbd, 17: 0x311ad, 18: 0x4f0cf, 19: 0xa4dd5,
        20: 0x170a57, 21: 0x3d4fd9, 22: 0x45df9d}


def gf_mul(a, b, poly, m):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a >> m:
            a ^= poly
    return r


def gf_pow(a, e, poly, m):
    r = 1
    while e:
        if e & 1:
            r = gf_mul(r, a, poly, m)
        a = gf_mul(a, a, poly, m)
        e >>= 1
    return r


def minimal_poly(i, poly, m):
    n = (1 << m) - 1
    coset, c = [], i % n
    while c not in coset:
        coset.append(c)
        c = (c * 2) % n
    p = [1]  # coefficients over GF(2^m), index = degree
    for c in coset:
        root = gf_pow(2, c, poly, m)
        q = [0] * (len(p) + 1)
        for d, coef in enumerate(p):
            q[d + 1] ^= coef
            q[d] ^= gf_mul(coef, root, poly, m)
        p = q
    assert all(v in (0, 1) for v in p)
    return sum(v << d for d, v in enumerate(p)), tuple(sorted(coset))


def clmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        b >>= 1
    return r


def main():
    out = []
    for m in range(7, 23):
        for t in (1, 2, 4, 8, 16, 32):
            if 8 * m * t > (1 << m) - 1:
                continue
            g, seen = 1, set()
            for i in range(1, 2 * t, 2):
                mp, coset = minimal_poly(i, POLY[m], m)
                if coset not in seen:
                    seen.add(coset)
                    g = clmul(g, mp)
            assert g.bit_length() - 1 == m * t
            nbytes = (m * t + 8) // 8
            out.append((m, t, g.to_bytes(nbytes, "little")))
    total = sum(len(b) for _, _, b in out)
    assert total == 1613, total
    for m, t, b in out:
        print("    // m %d, t %d" % (m, t))
        for s in range(0, len(b), 12):
            print("    " + " ".join("0x%02x," % v for v in b[s:s + 12]))
    print()
    offset = 0
    for i, (m, t, b) in enumerate(out):
        print("    {%d, %d, %d, %d, %d, %d, %d}," % (i + 1, m, t, m * t, (1 << m) - 1, len(b), offset))
        offset += len(b)


if __name__ == "__main__":
    main()
