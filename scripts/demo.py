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
    report = next((l for l in run.stderr.splitlines() if l.startswith("PROBE ")), None)
    if run.returncode != 0 or report is None:
        sys.exit(f"demo: the kernel did not report (QEMU exit {run.returncode})")
    f = dict(kv.split("=", 1) for kv in report.split()[1:] if "=" in kv)
    cpsr = int(f["cpsr"], 16)
    ctrl = int(f.get("sctlr", f.get("hsctlr", "0")), 16)
    modes = {0x13: "SVC", 0x1A: "HYP", 0x1F: "System", 0x10: "User"}
    print("\nWhat the kernel received:")
    print(f"  entry address   0x{f['entry']}")
    print(f"  r0 = 0x{f['r0']}, r1 = 0x{f['r1']} (machine type), r2 = 0x{f['r2']} (device tree {f.get('dtb', '?')})")
    print(f"  mode {modes.get(cpsr & 0x1F, hex(cpsr & 0x1F))}, IRQ {'masked' if cpsr & 0x80 else 'on'}, "
          f"FIQ {'masked' if cpsr & 0x40 else 'on'}; MMU {'on' if ctrl & 1 else 'off'}, "
          f"data cache {'on' if ctrl & 4 else 'off'}")
    print(f"  CRC32 of the unpacked kernel: {f['crc']}")


if __name__ == "__main__":
    main()
