#!/usr/bin/env python3
"""Computes the expected key texts for the fixed-scalar table in keys_test.cpp.

Independent of the product code: plain affine secp256k1 arithmetic, hashlib
for SHA-256 and RIPEMD-160, and a byte-by-byte Base58. Run it and paste its
output into the table when a row is added.
"""
import hashlib

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)
ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        m = 3 * a[0] * a[0] * pow(2 * a[1], -1, P)
    else:
        m = (b[1] - a[1]) * pow(b[0] - a[0], -1, P)
    x = (m * m - a[0] - b[0]) % P
    return x, (m * (a[0] - x) - a[1]) % P


def mul(k):
    result, addend = None, G
    while k:
        if k & 1:
            result = add(result, addend)
        addend = add(addend, addend)
        k >>= 1
    return result


def base58(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def texts(d):
    scalar = d.to_bytes(32, "big")
    head = b"\x80" + scalar
    private = base58(head + hashlib.sha256(hashlib.sha256(head).digest()).digest()[:4])
    x, y = mul(d)
    point = bytes([2 + (y & 1)]) + x.to_bytes(32, "big")
    public = "QZ" + base58(point + hashlib.new("ripemd160", point).digest()[:4])
    return private, public, point.hex()


def first_with_small_x():
    k = 1
    while mul(k)[0] >> 248:
        k += 1
    return k


if __name__ == "__main__":
    rows = {
        "one": 1,
        "n minus one": N - 1,
        "leading zero bytes": 0x0000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D,
        "x with a leading zero byte": first_with_small_x(),
        "the widely published example private key text":
            0x0C28FCA386C7A227600B2FE50B7CAE11EC86D3BF1FBE471BE89827E19D72AA1D,
    }
    for name, d in rows.items():
        private, public, point = texts(d)
        print(f'{name}: d={d:064x}\n  point={point}\n  "{private}",\n  "{public}"')
