#!/usr/bin/env python3
"""Appends the probe's trailer {length, crc32} (little-endian) to its flat
binary, after checking that the binary is exactly [probe_image_start,
probe_image_end) of the ELF."""
import argparse
import struct
import subprocess
import sys
import zlib


def symbol(nm, elf, name):
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    sys.exit(f"stamp_trailer: symbol {name} missing in {elf}")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--raw", required=True, help="objcopy -O binary output")
    ap.add_argument("--out", required=True)
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    args = ap.parse_args()
    with open(args.raw, "rb") as f:
        body = f.read()
    start = symbol(args.nm, args.elf, "probe_image_start")
    end = symbol(args.nm, args.elf, "probe_image_end")
    if start != 0 or end != len(body):
        sys.exit(f"stamp_trailer: binary is {len(body)} bytes, image symbols say {start:#x}..{end:#x}")
    with open(args.out, "wb") as f:
        f.write(body)
        f.write(struct.pack("<II", len(body), zlib.crc32(body) & 0xFFFFFFFF))


if __name__ == "__main__":
    main()
