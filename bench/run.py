#!/usr/bin/env python3
"""Runs every benchmark: the XZ decoder against liblzma (host), the image's
code size, the boot cost on the target (boot-loader and UEFI roads), and the
decoder's instructions per byte against liblzma's A32 and armhf builds under
qemu-arm."""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--host-dir", required=True)
    ap.add_argument("--target-dir", required=True)
    args = ap.parse_args()
    steps = [
        [os.path.join(args.host_dir, "bench", "xz_decoder_bench")],
        [sys.executable, os.path.join(HERE, "code_size.py"), args.target_dir],
        [sys.executable, os.path.join(HERE, "boot_cost.py"), "--target-dir", args.target_dir],
        [sys.executable, os.path.join(HERE, "uefi_boot_cost.py"), "--target-dir", args.target_dir],
        [sys.executable, os.path.join(HERE, "insn_count", "insn_per_byte.py"), "--target-dir", args.target_dir],
    ]
    for cmd in steps:
        print("$ " + " ".join(cmd), flush=True)
        subprocess.run(cmd, check=True)


if __name__ == "__main__":
    main()
