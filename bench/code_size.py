#!/usr/bin/env python3
"""Code size of the boot image without its payload, per subsystem, read from
the link map of each image found in the given target build directories."""
import argparse
import glob
import os
import re
import subprocess

GROUPS = [("startup", "/vorek_startup.dir/"), ("decompress", "/vorek_decompress.dir/"),
          ("put_char", "/vorek_put_char_"), ("efi_stub", "/vorek_efi.dir/"),
          ("lib", "/vorek_lib.dir/"), ("lib/fdt", "/vorek_fdt.dir/")]


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    return {p[2]: int(p[0], 16) for p in (l.split() for l in out.splitlines()) if len(p) == 3}


def per_group(map_file):
    sizes = {g: {"code": 0, "rodata": 0} for g, _ in GROUPS}
    pending = None
    for line in open(map_file):
        m = re.match(r"^ (\.\S+)\s*$", line)
        if m:
            pending = m.group(1)
            continue
        m = re.match(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)
        if not m:
            pending = None
            continue
        section = m.group(1) or pending
        pending = None
        size, obj = int(m.group(3), 16), m.group(4)
        kind = "code" if section.startswith(".text") else "rodata" if section.startswith(".rodata") else None
        if not kind:
            continue
        for g, key in GROUPS:
            if key in obj:
                sizes[g][kind] += size
    return sizes


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("target_dirs", nargs="+")
    args = ap.parse_args()
    for d in args.target_dirs:
        for path in sorted(glob.glob(os.path.join(d, "images", "image", "image.elf"))):
            sym = symbols(path)
            without_payload = sym["payload_start"] - sym["text_start"]
            print(f"{path}:")
            print(f"  code and constant data from 0x1000 to the payload: {without_payload} bytes")
            print(f"  headers (boot header, PE header, padding): 4096 bytes; writable data: 512 bytes")
            for g, s in per_group(os.path.join(os.path.dirname(path), "image.map")).items():
                print(f"  {g:12s} code {s['code']:7d}  constant data {s['rodata']:6d}")


if __name__ == "__main__":
    main()
