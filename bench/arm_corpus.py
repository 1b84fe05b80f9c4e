#!/usr/bin/env python3
"""Writes a body of real A32 code: the executable sections of the Arm-mode
libraries that the cross toolchain ships (newlib, libstdc++, libgcc), in a
fixed order, cut to the requested size."""
import argparse
import glob
import struct

# The A32 multilibs: the default one and the ARMv5TE ones.
LIBRARIES = [lib for d in ["/usr/lib/arm-none-eabi/newlib"] +
             sorted(glob.glob("/usr/lib/arm-none-eabi/newlib/arm/v5te/*"))
             for lib in (f"{d}/libc.a", f"{d}/libm.a", f"{d}/libstdc++.a")] + \
    sorted(glob.glob("/usr/lib/gcc/arm-none-eabi/*/libgcc.a"))
SHF_EXECINSTR = 0x4
SHT_PROGBITS = 1


def members(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        return
    pos = 8
    while pos + 60 <= len(data):
        size = int(data[pos + 48:pos + 58].decode().strip())
        body = data[pos + 60:pos + 60 + size]
        if body.startswith(b"\x7fELF"):
            yield body
        pos += 60 + size + (size & 1)


def code_sections(elf):
    if elf[4] != 1 or elf[5] != 1:  # ELF32, little-endian
        return
    shoff, = struct.unpack_from("<I", elf, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x2E)
    for i in range(shnum):
        _, sh_type, flags, _, off, size = struct.unpack_from("<IIIIII", elf, shoff + i * shentsize)
        if sh_type == SHT_PROGBITS and flags & SHF_EXECINSTR and size:
            yield elf[off:off + size]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--size", type=lambda v: int(v, 0), required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    body = bytearray()
    for lib in LIBRARIES:
        for member in members(lib):
            for code in code_sections(member):
                body += code
                if len(body) >= args.size:
                    break
    if len(body) < args.size:
        raise SystemExit(f"only {len(body)} bytes of Arm code found")
    with open(args.out, "wb") as f:
        f.write(bytes(body[:args.size]))


if __name__ == "__main__":
    main()
