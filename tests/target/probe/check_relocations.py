#!/usr/bin/env python3
"""Fails when a program linked with --emit-relocs holds an absolute or GOT
relocation in a loaded section: it must run wherever it is placed."""
import argparse
import re
import subprocess
import sys

BAD = re.compile(r"R_ARM_(ABS\d*|TARGET1|MOVW_ABS_NC|MOVT_ABS|GOT\w*)\b")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--readelf", default="arm-none-eabi-readelf")
    ap.add_argument("--allow-section", action="append", default=[],
                    help="output section whose absolute words are link-time constants (headers)")
    args = ap.parse_args()
    out = subprocess.run([args.readelf, "-rW", args.elf], check=True, capture_output=True,
                         text=True).stdout
    section = None
    bad = []
    for line in out.splitlines():
        m = re.match(r"Relocation section '\.rela?(\S+)'", line)
        if m:
            section = m.group(1)
            continue
        if (section and not section.startswith(".debug") and section not in args.allow_section
                and BAD.search(line)):
            bad.append(f"{section}: {line.strip()}")
    if bad:
        sys.exit("position-dependent relocations in " + args.elf + ":\n  " + "\n  ".join(bad))


if __name__ == "__main__":
    main()
