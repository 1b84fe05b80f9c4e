"""A made-up UEFI hand-off for the probe on the bare road: a system table with
configuration tables (CPU state, display, random seed, TPM log, memory
reservation, firmware tree and one unknown), a memory map and a RAM disk laid
out in one blob, and the "/chosen" properties that name them. The probe's
report of it must decode (qemu_run.parse_uefi_report) to `expected`."""
import random
import struct
import uuid
import zlib

CPU_STATE = "ef79e4aa-3c3d-4989-b902-07a943e550d2"
DISPLAY = "e03fc20a-85dc-406e-b90e-4ab502371d95"
SEED = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
TPM_LOG = "b7799cb0-eca2-4943-9667-1fae07b747fa"
MEMRESERVE = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
FIRMWARE_TREE = "b1b621d5-f19c-41a5-830b-d9152c69aae0"
UNKNOWN = "0badf00d-1234-4567-89ab-cdef01234567"

LOADER_DATA, CONVENTIONAL, BS_DATA, RT_CODE = 2, 7, 4, 5
PAGE = 4096

# Offsets inside the blob.
ST, TABLES, RECORDS, MMAP, INITRD = 0x0, 0x100, 0x400, 0x1000, 0x3000
INITRD_SIZE = 5003  # odd: the probe reads it byte-wise


def display_record(base):
    d = bytearray(64)
    d[0x0F] = 0x70
    struct.pack_into("<HHH", d, 0x12, 800, 600, 32)
    struct.pack_into("<II", d, 0x18, base & 0xFFFFFFFF, 800 * 600 * 4)
    struct.pack_into("<H", d, 0x24, 3200)
    d[0x26:0x2E] = bytes([8, 16, 8, 8, 8, 0, 8, 24])
    struct.pack_into("<H", d, 0x32, 1)
    struct.pack_into("<II", d, 0x36, 3, base >> 32)
    return bytes(d)


def memory_map(kernel_base, desc_size, variant):
    """(descriptor bytes, descriptor count) for a variant of the map."""
    regions = [(CONVENTIONAL, 0x0, 0x1000), (BS_DATA, 0x01000000, 0x100),
               (LOADER_DATA, kernel_base, 0x2200), (RT_CODE, 0x10000000, 0x10),
               (CONVENTIONAL, 0x10010000, 0x1000)]
    if variant == "unsorted":
        regions = regions[::-1]
    elif variant == "overlap":
        regions.append((CONVENTIONAL, kernel_base + 0x100000, 0x10))
    elif variant == "bad_type":
        regions[3] = (16, 0x10000000, 0x10)
    elif variant == "nokernel":
        del regions[2]
    elif variant == "kernel_type":
        regions[2] = (CONVENTIONAL, kernel_base, 0x2200)
    out = b""
    for kind, start, pages in regions:
        d = struct.pack("<IIQQQQ", kind, 0, start, 0, pages, 0xF)
        out += d + bytes(desc_size - len(d)) if desc_size >= len(d) else d[:desc_size]
    return out, len(regions)


def build(base, kernel_base, entry, variant="sorted", desc_size=48):
    """(blob to place at `base`, "/chosen" properties as dts text, expected decode)."""
    rnd = random.Random(0x5EED)
    fb_base = 0x1_2000_0000  # above 4 GiB: capabilities bit 1, high word used
    cpu = struct.pack("<4I", 0x600001D3, 0x00C5187D, 0x600001D3, 0x00C51878)
    seed = bytes(rnd.randrange(256) for _ in range(40))
    log = bytes(rnd.randrange(256) for _ in range(77))
    records = {
        CPU_STATE: cpu,
        DISPLAY: display_record(fb_base),
        SEED: struct.pack("<I", len(seed)) + seed,
        TPM_LOG: struct.pack("<IIB", len(log), 0, 2) + log,
        MEMRESERVE: bytes(16),
        FIRMWARE_TREE: b"\xd0\x0d\xfe\xed",
        UNKNOWN: b"?",
    }
    blob = bytearray(INITRD + INITRD_SIZE)
    off = RECORDS
    addrs = {}
    for i, (guid, data) in enumerate(records.items()):
        addrs[guid] = base + off
        blob[off:off + len(data)] = data
        struct.pack_into("<16sI", blob, TABLES + 20 * i, uuid.UUID(guid).bytes_le, base + off)
        off += (len(data) + 15) & ~15
    blob[ST:ST + 8] = b"IBI SYST"
    struct.pack_into("<II", blob, ST + 64, len(records), base + TABLES)
    mmap, count = memory_map(kernel_base, desc_size, variant)
    mmap_size = len(mmap) + (8 if variant == "bad_size" else 0)
    blob[MMAP:MMAP + len(mmap)] = mmap
    initrd = bytes(rnd.randrange(256) for _ in range(INITRD_SIZE))
    blob[INITRD:INITRD + INITRD_SIZE] = initrd
    bootargs = "console=ttyAMA0 root=/dev/vda \"quoted\""
    chosen = (f"\t\tbootargs = \"{bootargs.replace(chr(34), chr(92) + chr(34))}\";\n"
              f"\t\tvorek,uefi-system-table = /bits/ 64 <{base + ST:#x}>;\n"
              f"\t\tvorek,initrd-start = /bits/ 64 <{base + INITRD:#x}>;\n"
              f"\t\tvorek,initrd-end = /bits/ 64 <{base + INITRD + INITRD_SIZE:#x}>;\n"
              f"\t\tvorek,uefi-mmap-start = /bits/ 64 <{base + MMAP:#x}>;\n"
              f"\t\tvorek,uefi-mmap-size = <{mmap_size:#x}>;\n"
              f"\t\tvorek,uefi-mmap-desc-size = <{desc_size:#x}>;\n"
              f"\t\tvorek,uefi-mmap-desc-ver = <1>;\n")
    check = {"sorted": "ok", "unsorted": "ok", "overlap": f"overlap@{count - 1:x}",
             "bad_type": "type@3", "nokernel": "nokernel", "kernel_type": "kernel_type",
             "bad_size": "size"}[variant]
    if desc_size < 40:
        check = "desc_size"
    mm = {"start": base + MMAP, "size": mmap_size, "desc_size": desc_size, "desc_ver": 1,
          "check": check}
    if check in ("ok", "kernel_type", f"overlap@{count - 1:x}"):
        mm["kernel_region"] = {"start": kernel_base, "pages": 0x2200,
                               "type": CONVENTIONAL if variant == "kernel_type" else LOADER_DATA}
    if check not in ("desc_size", "size"):
        mm["count"] = count
    if check == "ok":
        mm["sorted"] = variant == "sorted"
    expected = {
        "system_table": base + ST, "st_sig": "ok", "bootargs": bootargs,
        "initrd": (base + INITRD, base + INITRD + INITRD_SIZE), "initrd_crc": zlib.crc32(initrd),
        "mmap": mm,
        "tables": len(records),
        "table_guids": [uuid.UUID(g).fields[0] for g in records],
        "cpu_state": dict(zip(("entry_cpsr", "entry_sctlr", "exit_cpsr", "exit_sctlr"),
                              struct.unpack("<4I", cpu))),
        "display": {"type": 0x70, "width": 800, "height": 600, "bpp": 32, "base": fb_base,
                    "size": 800 * 600 * 4, "line_length": 3200, "red_size": 8, "red_pos": 16,
                    "green_size": 8, "green_pos": 8, "blue_size": 8, "blue_pos": 0,
                    "rsvd_size": 8, "rsvd_pos": 24, "field_32": 1, "capabilities": 3},
        "seed": {"size": len(seed), "crc": zlib.crc32(seed)},
        "tpm": {"log_size": len(log), "final_size": 0, "format": 2, "crc": zlib.crc32(log)},
        "memreserve": bytes(16),
        "firmware_tree": addrs[FIRMWARE_TREE],
    }
    return bytes(blob), chosen, expected


def compare(expected, got, problems, prefix=""):
    """Every expected key must decode to its value (sub-dicts compared key by key)."""
    for key, want in expected.items():
        have = got.get(key) if isinstance(got, dict) else None
        if isinstance(want, dict) and isinstance(have, dict):
            compare(want, have, problems, prefix + key + ".")
        elif have != want:
            problems.append(f"{prefix}{key} = {have!r}, expected {want!r}")
