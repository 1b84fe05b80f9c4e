"""The boot images a target build made, for the tests that read them: every
image records its file in images/<name>/image.path beside its ELF."""
import glob
import os
import struct
import subprocess

CPU_OPS_ROWS = 19
CPU_OPS_ROW_SIZE = 20
SLOT_RETURN = "return"   # a slot that holds mov pc, lr
MOV_PC_LR = 0xE1A0F00E


def nm(elf, types=None):
    """Symbol name -> value; only the given nm type letters when set."""
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    return {p[2]: int(p[0], 16) for p in (line.split() for line in out.splitlines())
            if len(p) == 3 and (types is None or p[1] in types)}


def images(target_dirs):
    """(image file, its ELF) for every image under the target build directories."""
    found = []
    for d in target_dirs:
        for path in sorted(glob.glob(os.path.join(d, "images", "*", "image.path"))):
            elf = os.path.join(os.path.dirname(path), "image.elf")
            with open(path) as f:
                img = f.read().strip()
            if os.path.exists(img) and os.path.exists(elf):
                found.append((img, elf))
    return found


def elf_of(image):
    """The ELF of a built image file, or None."""
    for path in glob.glob(os.path.join(os.path.dirname(os.path.abspath(image)), "*", "image.path")):
        with open(path) as f:
            if os.path.abspath(f.read().strip()) == os.path.abspath(image):
                return os.path.join(os.path.dirname(path), "image.elf")
    return None


def each_image(test, cases, types=None):
    """For a unittest case: (file bytes, symbols, ELF) of every image, each in its own subTest."""
    test.assertTrue(cases, "no built images found")
    for img, elf in cases:
        with open(img, "rb") as f:
            data = f.read()
        with test.subTest(image=img):
            yield data, nm(elf, types), elf


def branch_target(addr, word):
    """Target of an unconditional A32 B at addr, or None."""
    if word >> 24 != 0xEA:
        return None
    off = word & 0xFFFFFF
    if off & 0x800000:
        off -= 1 << 24
    return (addr + 8 + off * 4) & 0xFFFFFFFF


def read_cpu_ops_table(data, syms):
    """cpu_cache_ops_table as (match, mask, [routine name or SLOT_RETURN] * 3)."""
    base = syms["cpu_cache_ops_table"]
    by_addr = {}
    for name, addr in syms.items():
        by_addr.setdefault(addr, []).append(name)
    rows = []
    for i in range(CPU_OPS_ROWS):
        at = base + i * CPU_OPS_ROW_SIZE
        match, mask, *slots = struct.unpack_from("<5I", data, at)
        names = []
        for j, word in enumerate(slots):
            slot_addr = at + 8 + 4 * j
            if word == MOV_PC_LR:
                names.append(SLOT_RETURN)
                continue
            target = branch_target(slot_addr, word)
            if target is None:
                names.append(f"?{word:08x}")
                continue
            known = [n for n in by_addr.get(target, []) if n.startswith("caches_")]
            names.append(known[0] if known else f"?0x{target:x}")
        rows.append((match, mask, names))
    return rows


def select_cpu_ops_row(rows, midr):
    """(1-based row number, slots) of the first row that matches midr, or (None, None)."""
    for i, (match, mask, slots) in enumerate(rows):
        if ((midr ^ match) & mask) == 0:
            return i + 1, slots
    return None, None
