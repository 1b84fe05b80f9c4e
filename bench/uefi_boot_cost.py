#!/usr/bin/env python3
"""Boot cost of the UEFI road, split at the image's entry: instructions from reset
to kernel entry when EDK2's boot manager starts the image as BOOTARM.EFI
(-icount shift=4,sleep=off; the probe reads the virtual counter first thing),
and, on the same road, to the entry of a test application that reads the
counter as its first instruction (padded to the image's file size, so the
firmware reads and loads as many bytes). The difference is the image's own
cost: the stub and the decompression. Images: the bare probe (tiny payload) and
the probe carrying 1 MiB and 3 MiB of real A32 code; the 1 and 3 MiB difference
gives the cost per MiB of payload, and the image's cost less that slope times
its payload is the stub's share. The same images booted by QEMU's -kernel (the
boot-loader road, caches turned on by the image) are measured in the same run
for the ratio. Every run is made three times and the median taken: the -kernel
road repeats exactly, the EDK2 road varies by some 10^4 instructions between
runs."""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
COMMON = ["-cpu", "cortex-a15", "-m", "1024", "-nic", "none", "-display", "none", "-monitor", "none",
          "-serial", "null", "-icount", "shift=4,sleep=off", "-semihosting-config", "enable=on,target=native"]
PROBE_REPORT = r"crc=ok.* cntvct=([0-9a-f]{16})"
APP_REPORT = r"UEFIAPP app=entry cntvct=([0-9a-f]{16}) END"
RUNS = 3


def counted(cmd, report, what):
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=900, stdin=subprocess.DEVNULL)
    m = re.search(report, run.stderr)
    if not m:
        sys.exit(f"{what}: no good report\n{run.stderr}")
    return int(m.group(1), 16)


def uefi_instructions(efi, report, pad_to=0):
    with tempfile.TemporaryDirectory(prefix="vorek-uefi-cost-") as work:
        os.makedirs(os.path.join(work, "fat", "EFI", "BOOT"))
        with open(efi, "rb") as f:
            data = f.read()
        with open(os.path.join(work, "fat", "EFI", "BOOT", "BOOTARM.EFI"), "wb") as f:
            f.write(data + bytes(max(0, pad_to - len(data))))
        shutil.copyfile(EDK2_VARS, os.path.join(work, "vars.fd"))
        return counted(["qemu-system-arm", "-M", "virt"] + COMMON + [
            "-drive", f"if=pflash,format=raw,readonly=on,file={EDK2_CODE}",
            "-drive", f"if=pflash,format=raw,file={os.path.join(work, 'vars.fd')}",
            "-drive", f"file=fat:rw:{os.path.join(work, 'fat')},format=raw,if=virtio",
            "-boot", "menu=on,splash-time=0"], report, efi)


def kernel_instructions(image):
    return counted(["qemu-system-arm", "-M", "virt"] + COMMON + ["-kernel", image], PROBE_REPORT, image)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--target-dir", required=True)
    ap.add_argument("--jobs", type=int, default=6)
    args = ap.parse_args()
    images = os.path.join(args.target_dir, "images")
    with open(os.path.join(args.target_dir, "target_tests.json")) as f:
        entry_app = json.load(f)["uefi_apps"]["entry"]
    # name: (image, kernel it carries)
    cases = {"probe": ("probe.img", "probe.bin")}
    for mib in (1, 3):
        cases[f"{mib}MiB"] = (f"bench{mib}.img", f"probe_bench{mib}.bin")
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for name, (image, _) in cases.items():
            image = os.path.join(images, image)
            for run in range(RUNS):
                jobs[(name, "uefi", run)] = pool.submit(uefi_instructions, image, PROBE_REPORT)
                jobs[(name, "app", run)] = pool.submit(uefi_instructions, entry_app, APP_REPORT,
                                                       os.path.getsize(image))
                jobs[(name, "boot loader", run)] = pool.submit(kernel_instructions, image)
        results = {key: job.result() for key, job in jobs.items()}
    counts, spread = {}, {}
    for name, road in {(name, road) for name, road, _ in results}:
        runs = sorted(results[(name, road, r)] for r in range(RUNS))
        counts[(name, road)] = runs[RUNS // 2]
        spread[road] = max(spread.get(road, 0), runs[-1] - runs[0])
    kernel_size = {name: os.path.getsize(os.path.join(images, kernel)) for name, (_, kernel) in cases.items()}

    print("boot cost, QEMU -M virt -cpu cortex-a15: EDK2 boot manager (UEFI road) and -kernel (boot-loader road)")
    print(f"instructions to the entry of the test application (app) and of the kernel, median of {RUNS} runs")
    print(f"{'payload':>8} {'kernel bytes':>12} {'reset-app':>14} {'app-kernel':>14} {'reset-kernel':>14} "
          f"{'-kernel road':>14}")
    image_cost = {}
    for name in cases:
        app, uefi = counts[(name, "app")], counts[(name, "uefi")]
        image_cost[name] = uefi - app
        print(f"{name:>8} {kernel_size[name]:>12,} {app:>14,} {image_cost[name]:>14,} {uefi:>14,} "
              f"{counts[(name, 'boot loader')]:>14,}")
    print(f"largest difference between runs: to the kernel (UEFI road) {spread['uefi']:,}, "
          f"to the application {spread['app']:,}, -kernel road {spread['boot loader']:,}")
    print(f"firmware start to application entry: {counts[('probe', 'app')]:,}")
    per_mib = {}
    for road in ("uefi", "boot loader"):
        per_mib[road] = (counts[("3MiB", road)] - counts[("1MiB", road)]) / 2
    own_per_mib = (image_cost["3MiB"] - image_cost["1MiB"]) / 2
    print(f"per MiB of payload (1 to 3 MiB): UEFI road {per_mib['uefi']:,.0f}, application entry to kernel "
          f"entry {own_per_mib:,.0f}, boot-loader road {per_mib['boot loader']:,.0f}")
    per_byte = own_per_mib / 2**20
    print(f"stub's share without decompression: {image_cost['probe'] - per_byte * kernel_size['probe']:,.0f} "
          f"(bare probe image, less {per_byte:.1f} per byte of its kernel); extrapolated from 1 and 3 MiB: "
          f"{image_cost['1MiB'] - own_per_mib:,.0f} (the first MiB compresses worse and decodes dearer)")
    print(f"ratio per MiB, UEFI road / boot-loader road: {per_mib['uefi'] / per_mib['boot loader']:.4f}")


if __name__ == "__main__":
    main()
