#!/usr/bin/env python3
"""Makes the image's payload: one XZ stream (CRC32 check, Arm branch filter,
LZMA2) followed by the little-endian 32-bit decompressed size, and the
assembler file that places both in the image."""
import argparse
import os
import struct
import subprocess
import sys

XZ_ARGS = ["--format=xz", "--check=crc32", "--arm", "--lzma2=preset=9e", "--stdout", "--keep"]


def compress(kernel, run=subprocess.run):
    """The kernel as one XZ stream, compressed by xz with the image's options
    (xz started through `run`, subprocess.run's stand-in); raises
    CalledProcessError (with xz's stderr) when xz fails."""
    return run(["xz"] + XZ_ARGS, input=kernel, check=True,
               stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout


def write_payload(stream, size, out, asm, pad=0):
    """Writes the payload file (stream + size word) and the assembler file
    that places both in the image, `pad` bytes after the start of its section."""
    with open(out, "wb") as f:
        f.write(stream)
        f.write(struct.pack("<I", size))

    path = os.path.abspath(out).replace("\\", "\\\\").replace('"', '\\"')
    with open(asm, "w") as f:
        f.write(f"""/* Generated: the XZ stream and payload_size_word, adjacent. */
	.section .payload, "a"
	.global payload_start, payload_size_word, payload_end
	.fill {pad}, 1, 0
payload_start:
	.incbin "{path}", 0, {len(stream)}
payload_size_word:
	.incbin "{path}", {len(stream)}, 4
payload_end:
""")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--kernel", help="kernel image to compress")
    src.add_argument("--xz", help="ready XZ stream to carry as it is")
    ap.add_argument("--size", type=lambda v: int(v, 0),
                    help="size word to store (default: the stream's decoded size)")
    ap.add_argument("--pad", type=int, default=0,
                    help="bytes placed before the stream (tests: unaligned size word)")
    ap.add_argument("--out", required=True, help="payload file: stream + size word")
    ap.add_argument("--asm", required=True, help="assembler file that places the payload")
    args = ap.parse_args()

    if args.kernel:
        with open(args.kernel, "rb") as f:
            kernel = f.read()
        try:
            stream = compress(kernel)
        except subprocess.CalledProcessError as err:
            sys.exit(f"xz failed: {err.stderr.decode(errors='replace').strip()}")
        size = len(kernel) if args.size is None else args.size
    else:
        with open(args.xz, "rb") as f:
            stream = f.read()
        if args.size is None:
            decoded = subprocess.run(["xz", "-dc", "--single-stream", args.xz], check=True,
                                     stdout=subprocess.PIPE).stdout
            size = len(decoded)
        else:
            size = args.size
    if not 0 <= size <= 0xFFFFFFFF:
        sys.exit("size word out of range")
    write_payload(stream, size, args.out, args.asm, args.pad)


if __name__ == "__main__":
    main()
