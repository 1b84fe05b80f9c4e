#!/usr/bin/env python3
"""Post-link checks of the boot image: the file is what the layout says, the
address table is the only GOT and holds exactly its ten addresses, and no
object carries an absolute relocation outside the header and layout words.
The objects checked are those the link map says the linker loaded: every
object that went into the image."""
import argparse
import os
import re
import struct
import subprocess
import sys

ADDRESS_TABLE_SYMBOLS = {
    "payload_end", "scratch_alloc_next", "payload_start", "scratch_alloc_count",
    "crc_lookup_table", "scratch_heap_end", "halt_with_message", "payload_dest",
    "machine_type_id", "scratch_heap_start",
}
# Link-time values the headers and layout words hold on purpose.
ABSOLUTE_ALLOWED = {
    ("header.S", ".text.header"), ("header.S", ".rodata.extension_table"),
    ("startup.S", ".text.s10_entry"),
}
ABSOLUTE_TYPES = {"R_ARM_ABS32", "R_ARM_ABS16", "R_ARM_ABS12", "R_ARM_ABS8", "R_ARM_TARGET1",
                  "R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS", "R_ARM_ABS32_NOI"}
GOT_TYPES = {"R_ARM_GOT32", "R_ARM_GOT_PREL", "R_ARM_GOT_BREL", "R_ARM_GOT_ABS", "R_ARM_GOT_BREL12"}

errors = []


def fail(msg):
    errors.append(msg)


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def linked_objects(link_map):
    """Input object files of a GNU ld link map, in link order."""
    with open(link_map) as f:
        objects = [m.group(1) for m in re.finditer(r"^LOAD (\S+)$", f.read(), re.M)]
    if not objects:
        fail(f"{link_map}: no input objects")
    return objects


def check_objects(objects):
    for obj in objects:
        base = os.path.basename(obj)
        src = re.sub(r"\.(o|obj)$", "", base)
        out = subprocess.run(["arm-none-eabi-readelf", "-rSW", obj], check=True,
                             capture_output=True, text=True).stdout
        if re.search(r"\]\s+\.(init_array|fini_array|ctors|dtors)", out):
            fail(f"{base}: static constructors or destructors")
        section = None
        for line in out.splitlines():
            m = re.match(r"Relocation section '\.rel(\S+)'", line)
            if m:
                section = m.group(1)
                continue
            fields = line.split()
            if len(fields) < 3 or not re.fullmatch(r"[0-9a-f]{8}", fields[0]):
                continue
            rtype = fields[2]
            sym = fields[4] if len(fields) > 4 else "?"
            if section.startswith(".debug"):
                continue
            if rtype in ABSOLUTE_TYPES and (src, section) not in ABSOLUTE_ALLOWED:
                fail(f"{base}: absolute relocation {rtype} to {sym} in {section}")
            if rtype in GOT_TYPES:
                if "/vorek_decompress.dir/" not in obj:
                    fail(f"{base}: GOT relocation {rtype} to {sym} outside the decompressor")
                elif sym not in ADDRESS_TABLE_SYMBOLS:
                    fail(f"{base}: GOT entry for {sym}, which is not an address-table symbol")


def check_image(elf, image):
    sym = symbols(elf)
    with open(image, "rb") as f:
        data = f.read()
    image_end = sym["image_end"]
    if len(data) != image_end or image_end % 512:
        fail(f"file length {len(data):#x} vs image_end {image_end:#x}")
    if data[:2] != b"MZ":
        fail("no MZ signature")
    if struct.unpack_from("<I", data, 0x20)[0] != 0xEA0003F6:
        fail("offset 0x20 is not the branch to 0x1000")
    if struct.unpack_from("<I", data, 0x2C)[0] != image_end:
        fail("image_end header word")
    table = sym["address_table"]
    if table != sym["data_start"] or sym["address_table_end"] - table != 40:
        fail("address table is not the first ten words of .data")
    words = set(struct.unpack_from("<10I", data, table))
    expected = {sym[name] for name in ADDRESS_TABLE_SYMBOLS if name in sym}
    if words != expected or len(expected) != 10:
        fail(f"address table holds {sorted(map(hex, words))}, expected {sorted(map(hex, expected))}")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--map", required=True, help="the linker's map of the image")
    args = ap.parse_args()
    check_objects(linked_objects(args.map))
    check_image(args.elf, args.image)
    if errors:
        for e in errors:
            print(f"check_image: {e}", file=sys.stderr)
        try:
            os.remove(args.image)
        except OSError:
            pass
        sys.exit(1)


if __name__ == "__main__":
    main()
