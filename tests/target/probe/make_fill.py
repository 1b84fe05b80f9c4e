#!/usr/bin/env python3
"""Writes filler data for a larger probe kernel: deterministic pseudo-random
blocks mixed with repeats of earlier data, so that the compressed stream holds
both literals and matches and a misplaced byte changes the probe's CRC32."""
import argparse
import random


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--size", type=lambda v: int(v, 0), required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--source", help="take the filler from this file instead")
    args = ap.parse_args()
    if args.source:
        with open(args.source, "rb") as f:
            body = f.read(args.size)
        if len(body) != args.size:
            raise SystemExit(f"{args.source} holds fewer than {args.size} bytes")
        with open(args.out, "wb") as f:
            f.write(body)
        return
    rng = random.Random(0x766F72656B)
    data = bytearray()
    while len(data) < args.size:
        if data and rng.random() < 0.4:
            start = rng.randrange(len(data))
            data += data[start:start + rng.randrange(16, 2048)]
        else:
            data += rng.randbytes(rng.randrange(64, 4096))
    with open(args.out, "wb") as f:
        f.write(bytes(data[:args.size]))


if __name__ == "__main__":
    main()
