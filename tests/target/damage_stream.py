#!/usr/bin/env python3
"""Writes the XZ stream of a payload (stream + 4-byte size word) with one byte
of its compressed data inverted, and checks that xz itself rejects the result."""
import argparse
import subprocess
import sys

STREAM_HEADER_SIZE = 12


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--payload", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    with open(args.payload, "rb") as f:
        stream = bytearray(f.read()[:-4])
    if stream[:6] != b"\xfd7zXZ\x00":
        sys.exit("damage_stream: payload does not start with an XZ stream")
    block_header_size = (stream[STREAM_HEADER_SIZE] + 1) * 4
    data_start = STREAM_HEADER_SIZE + block_header_size
    # Compressed data ends before the 12-byte footer, the index and the check.
    data_end = len(stream) - 12 - 8 - 4
    if data_end - data_start < 64:
        sys.exit("damage_stream: compressed data too short to damage safely")
    # Past the first LZMA2 chunk header (up to 6 bytes), in the middle of the data.
    stream[(data_start + 6 + data_end) // 2] ^= 0xFF
    with open(args.out, "wb") as f:
        f.write(stream)
    if subprocess.run(["xz", "-t", args.out], capture_output=True).returncode == 0:
        sys.exit("damage_stream: xz still accepts the damaged stream")


if __name__ == "__main__":
    main()
