#!/usr/bin/env python3
"""Boot cost on the target: instructions from reset to kernel entry, counted by
QEMU (-icount shift=4 makes the virtual counter advance once per instruction,
sleep=off keeps host time out of it; the probe kernel reads it first thing).
Images carry the probe with 1 MiB and 3 MiB of real A32 code; the difference
gives the cost per MiB of payload. Caches on (the shipped image) is compared
with caches off in the same run."""
import argparse
import os
import re
import subprocess
import sys


def boot_instructions(image, cpu):
    cmd = ["qemu-system-arm", "-M", "virt", "-cpu", cpu, "-m", "1024", "-nographic", "-nic", "none",
           "-monitor", "none", "-serial", "null", "-icount", "shift=4,sleep=off",
           "-semihosting-config", "enable=on,target=native", "-kernel", image]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    m = re.search(r"crc=ok.* cntvct=([0-9a-f]{16})", run.stderr)
    if run.returncode != 0 or not m:
        sys.exit(f"{image}: no good probe report\n{run.stderr}")
    return int(m.group(1), 16)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--target-dir", required=True)
    ap.add_argument("--cpu", default="cortex-a15")
    args = ap.parse_args()
    images = os.path.join(args.target_dir, "images")
    results = {}
    print(f"boot cost, QEMU -M virt -cpu {args.cpu}, image loaded by -kernel (self-move included)")
    print(f"{'payload':>8} {'caches':>7} {'instructions':>14}")
    for mib in (1, 3):
        for caches, suffix in (("on", ""), ("off", "_no_caches")):
            n = boot_instructions(os.path.join(images, f"bench{mib}{suffix}.img"), args.cpu)
            results[(mib, caches)] = n
            print(f"{mib:>6}MiB {caches:>7} {n:>14,}  ({n / mib:,.0f} per MiB overall)")
    for caches in ("on", "off"):
        per_mib = (results[(3, caches)] - results[(1, caches)]) / 2
        fixed = results[(1, caches)] - per_mib
        print(f"caches {caches:>3}: {per_mib:,.0f} instructions per MiB of payload "
              f"({per_mib / 2**20:.1f} per byte), fixed part {fixed:,.0f}")
    ratio = results[(3, "off")] / results[(3, "on")]
    print(f"ratio caches off / caches on (3 MiB): {ratio:.4f}")


if __name__ == "__main__":
    main()
