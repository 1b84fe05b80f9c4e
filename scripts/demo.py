#!/usr/bin/env python3
"""Boots a boot image in QEMU (-M virt, Cortex-A15, QEMU's own loader) and
prints what the kernel received: the probe kernel reports over semihosting."""
import argparse
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--image", required=True)
    ap.add_argument("--cpu", default="cortex-a15")
    ap.add_argument("--timeout", type=int, default=60)
    args = ap.parse_args()
    cmd = ["qemu-system-arm", "-M", "virt", "-cpu", args.cpu, "-m", "512", "-nographic",
           "-nic", "none", "-monitor", "none", "-serial", "null",
           "-semihosting-config", "enable=on,target=native", "-kernel", args.image]
    print("$ " + " ".join(cmd), flush=True)
    try:
        run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             errors="replace", timeout=args.timeout)
    except subprocess.TimeoutExpired as e:
        sys.stdout.write((e.stderr or b"").decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or ""))
        sys.exit(f"demo: QEMU did not finish within {args.timeout} s")
    sys.stdout.write(run.stderr)
    if run.returncode != 0 or "PROBE" not in run.stderr:
        sys.exit(f"demo: the kernel did not report (QEMU exit {run.returncode})")
    print("demo: the image unpacked the probe kernel and entered it; the line above is its report.")


if __name__ == "__main__":
    main()
