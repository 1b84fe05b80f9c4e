#!/usr/bin/env python3
"""Boot cost of the UEFI road: instructions from reset to kernel entry when
EDK2's boot manager starts the image as BOOTARM.EFI (-icount shift=4; the probe
reads the virtual counter first thing), for the probe carrying 1 MiB and 3 MiB
of real A32 code. The difference is the cost per MiB of payload with the
decompression running under the firmware's mapping and caches; the same
images booted by QEMU's -kernel (the boot-loader road, caches turned on by the
image) are measured in the same run for the ratio. The fixed part includes
the firmware's own start."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
COMMON = ["-cpu", "cortex-a15", "-m", "1024", "-nic", "none", "-display", "none", "-monitor", "none",
          "-serial", "null", "-icount", "shift=4", "-semihosting-config", "enable=on,target=native"]


def counted(cmd, what):
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    m = re.search(r"crc=ok.* cntvct=([0-9a-f]{16})", run.stderr)
    if not m:
        sys.exit(f"{what}: no good probe report\n{run.stderr}")
    return int(m.group(1), 16)


def uefi_instructions(image):
    with tempfile.TemporaryDirectory(prefix="vorek-uefi-cost-") as work:
        os.makedirs(os.path.join(work, "fat", "EFI", "BOOT"))
        shutil.copyfile(image, os.path.join(work, "fat", "EFI", "BOOT", "BOOTARM.EFI"))
        shutil.copyfile(EDK2_VARS, os.path.join(work, "vars.fd"))
        return counted(["qemu-system-arm", "-M", "virt"] + COMMON + [
            "-drive", f"if=pflash,format=raw,readonly=on,file={EDK2_CODE}",
            "-drive", f"if=pflash,format=raw,file={os.path.join(work, 'vars.fd')}",
            "-drive", f"file=fat:rw:{os.path.join(work, 'fat')},format=raw,if=virtio",
            "-boot", "menu=on,splash-time=0"], image)


def kernel_instructions(image):
    return counted(["qemu-system-arm", "-M", "virt"] + COMMON + ["-kernel", image], image)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--target-dir", required=True)
    args = ap.parse_args()
    images = os.path.join(args.target_dir, "images")
    counts = {}
    print("boot cost, QEMU -M virt -cpu cortex-a15: EDK2 boot manager (UEFI road) and -kernel (boot-loader road)")
    print(f"{'payload':>8} {'road':>12} {'instructions':>14}")
    for mib in (1, 3):
        image = os.path.join(images, f"bench{mib}.img")
        for road, measure in (("uefi", uefi_instructions), ("boot loader", kernel_instructions)):
            counts[(mib, road)] = measure(image)
            print(f"{mib:>6}MiB {road:>12} {counts[(mib, road)]:>14,}")
    per_mib = {}
    for road in ("uefi", "boot loader"):
        per_mib[road] = (counts[(3, road)] - counts[(1, road)]) / 2
        print(f"{road:>12}: {per_mib[road]:,.0f} instructions per MiB of payload, "
              f"fixed part {counts[(1, road)] - per_mib[road]:,.0f}")
    print(f"ratio per MiB, UEFI road / boot-loader road: {per_mib['uefi'] / per_mib['boot loader']:.4f}")


if __name__ == "__main__":
    main()
