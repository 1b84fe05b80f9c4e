#!/usr/bin/env python3
"""The processor matrix: the probe image booted on every Arm core QEMU
emulates, and the cache routines checked on each of them.

Per model (`--model M`), with the image built for a baseline the core can run:
  boot       -M none at 0x100000: payload CRC32 ok, MMU / protection unit and
             data cache off at entry, the enable routine's SCTLR bits left
             behind, section_table as the row's enable routine writes it
             (entries of the Python model below) or none on PMSA / no VMSA
  window     section_table with the window away from 0: image below the
             window, and image above its end (forced entries of the code)
  deferral   kernel destination above the code and below the deferral limit
             (enable after the bss clear), 32 KiB below the limit (deferred),
             at the limit (at once), and deferred with a self-move; the order
             is read from QEMU's translation log
  move       self-move with the caches on at once: the copy runs and boots
  unaligned  loaded 28 bytes past a 32-byte boundary: the enable routines that
             turn translation on through mmu_switch_on run its second SCTLR
             block, the one that lies in one run-time 32-byte block
  virt       -M virt -kernel (cortex-a7, cortex-a15)
Harness scenarios (cache.S alone, cpu_matrix.S):
  unit-map   build_section_map on many destinations and run addresses,
             every entry and both canaries checked
  unit-clean caches_clean_request by line: the line addresses visited
             (QEMU CPU log at the cache instruction), the deferred case
  unit-clean-whole  the whole-cache clean routines on their cores: the
             cache operations in order, none while the flag is set
`--table` prints model, MIDR, row and result for every model.
"""
import argparse
import json
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_run as q  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built_images  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
TIMEOUT = 30
COMMON = ["-display", "none", "-monitor", "none", "-serial", "stdio",
          "-semihosting-config", "enable=on,target=native"]

# model: (baseline, MIDR QEMU reports, row, has a VMSA MMU)
MODELS = {
    "arm926": ("armv5te", 0x41069265, 6, True),
    "arm946": ("armv5te", 0x41059461, 5, False),
    "arm1026": ("armv5te", 0x4106A262, 16, True),
    "arm1136": ("armv5te", 0x4117B363, 17, True),
    "arm1136-r2": ("armv5te", 0x4107B362, 17, True),
    "arm1176": ("armv5te", 0x410FB767, 18, True),
    "arm11mpcore": ("armv5te", 0x410FB022, 18, True),
    "cortex-a7": ("armv7-a", 0x410FC075, 18, True),
    "cortex-a8": ("armv7-a", 0x410FC080, 18, True),
    "cortex-a9": ("armv7-a", 0x410FC090, 18, True),
    "cortex-a15": ("armv7-a", 0x414FC0F0, 18, True),
    "cortex-r5": ("armv7-a", 0x411FC153, 18, False),
    "pxa250": ("armv5te", 0x69052100, 15, True),
    "pxa270": ("armv5te", 0x69054110, 15, True),
    "sa1100": ("armv4", 0x4401A11B, 8, True),
    "sa1110": ("armv4", 0x6901B119, 9, True),
    "ti925t": ("armv4", 0x54029252, 14, True),
}
VIRT_MODELS = ["cortex-a7", "cortex-a15"]

SCTLR_M, SCTLR_A, SCTLR_C, SCTLR_W = 1 << 0, 1 << 1, 1 << 2, 1 << 3
SCTLR_I, SCTLR_RR, SCTLR_U, SCTLR_TRE = 1 << 12, 1 << 14, 1 << 22, 1 << 28
SCTLR_WRITE = 0xEE010F10  # mcr p15, 0, r0, c1, c0, 0
WINDOW_ATTR = {"caches_on_v4": 0x01E, "caches_on_v6": 0x01E, "caches_on_fa526": 0x01E,
               "caches_on_v7": 0x00E}
DEFERRAL_MARGIN = 0x103FF8
MIB = 1 << 20

NONE_RAM = "64M"
NONE_LOADER = 0x03800000
NONE_TREE = 0x03000000
DEFAULT_LOAD = 0x00100000


class Failure(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise Failure(msg)


# ----------------------------------------------------------------------------
# Build products

class Target:
    """One target build: its probe image, the image's ELF and the loader."""

    def __init__(self, d):
        with open(os.path.join(d, "target_tests.json")) as f:
            info = json.load(f)
        self.dir = d
        self.baseline = info["baseline"]
        self.image = info["images"]["probe"]
        self.loader = info["loader"]
        self.elf = os.path.join(d, "images", "probe_image", "image.elf")
        self.syms = nm(self.elf)
        with open(self.image, "rb") as f:
            self.data = f.read()
        self.rows = read_table(self.data, self.syms)


nm = built_images.nm
read_table = built_images.read_cpu_ops_table


def select_row(rows, midr):
    row, slots = built_images.select_cpu_ops_row(rows, midr)
    if row is None:
        raise Failure("no row matched")
    return row, slots


def targets(dirs):
    found = {}
    for d in dirs:
        if d and os.path.exists(os.path.join(d, "target_tests.json")):
            t = Target(d)
            found[t.baseline] = t
    return found


# ----------------------------------------------------------------------------
# The section map as build_section_map must write it

def section_model(dest, attr, code_addrs):
    """4096 entries for kernel destination `dest`, window attribute `attr`,
    and the run-time addresses whose sections are forced (the start of the
    running start-up code, build_section_map, and the MiB after it)."""
    t = ((dest & ~1) - 0x4000) & 0xFFFFC000
    w = t & ~0x3FFFF
    end = min(w + 0x10000000, 1 << 32)     # window clipped at the top
    inside = 0xC00 | attr
    e = [(i << 20) | (inside if w <= (i << 20) < end else 0xC12) for i in range(4096)]
    for a in code_addrs:
        k = a >> 20
        if k < 4096:
            e[k] = (k << 20) | inside
    return t, e


def forced_addrs(run_base, syms):
    bsm = run_base + syms["build_section_map"]
    return [run_base + syms["placement_check"], bsm, bsm + MIB]


def parse_runs(st):
    """The probe's st= field: 4096 low-12-bit values."""
    check(st and not st.endswith(",more"), f"section table report cut: {st!r}")
    vals = []
    for run in st.split(","):
        m = re.fullmatch(r"([0-9a-f]+)\+([0-9a-f]+):([0-9a-f]+)", run)
        check(m, f"bad run {run!r}")
        first, count, v = (int(x, 16) for x in m.groups())
        check(first == len(vals), f"runs not contiguous at {run!r}")
        vals += [v] * count
    check(len(vals) == 4096, f"{len(vals)} entries reported")
    return vals


def runs_text(vals):
    out, first = [], 0
    for i in range(1, 4097):
        if i < 4096 and vals[i] == vals[first]:
            continue
        out.append(f"{first:x}+{i - first:x}:{vals[first]:x}")
        first = i
    return ",".join(out)


# ----------------------------------------------------------------------------
# Runs

def run_qemu(args, workdir, timeout=TIMEOUT):
    qm = q.Qemu(args, workdir, timeout).start()
    try:
        rc = qm.wait_exit()
    except q.RunError as e:
        qm.kill()
        raise Failure(f"{e}\n{qm.console()}")
    return rc, qm


def boot_none(t, model, workdir, load=DEFAULT_LOAD, banks=None, ram=NONE_RAM, log_tb=False):
    """The probe image at `load` under -M none through the test loader; a tree
    with the given memory banks when `banks` is set. Returns (report, run)."""
    extra = ["-device", f"loader,file={t.image},addr={load:#x},force-raw=on"]
    r2 = 0
    if banks is not None:
        dtb = q.compile_dts(memory_dts(banks), os.path.join(workdir, "mem.dtb"))
        extra += ["-device", f"loader,file={dtb},addr={NONE_TREE:#x},force-raw=on"]
        r2 = NONE_TREE
    # Vectors copied to 0 (RAM under -M none): every core has them there.
    ldr = q.write_loader(t.loader, q.loader_params(load, r1=0x1234, r2=r2,
                                                   vectors=q.VECTORS_AT_ZERO),
                         os.path.join(workdir, "loader.bin"))
    extra += ["-device", f"loader,file={ldr},addr={NONE_LOADER:#x},cpu-num=0,force-raw=on"]
    if log_tb:
        extra += ["-d", "in_asm", "-D", os.path.join(workdir, "tb.log")]
    rc, qm = run_qemu(["-M", "none", "-cpu", model, "-m", ram] + COMMON + extra, workdir)
    return finish(rc, qm)


def finish(rc, qm):
    out = qm.text("semihost")
    rep = q.parse_report(out)
    if rep is None:
        raise Failure(f"no probe report (status {rc})\n{qm.console()}")
    if rc != 0 or rep.get("crc") != "ok":
        raise Failure(f"probe: status {rc}, crc={rep.get('crc')}\n{qm.console()}")
    return rep, qm


def memory_dts(banks):
    nodes = "".join(f"\tmemory@{b:x} {{\n\t\tdevice_type = \"memory\";\n\t\treg = <0x{b:x} 0x{s:x}>;\n\t}};\n"
                    for b, s in banks)
    return ("/dts-v1/;\n/ {\n\t#address-cells = <1>;\n\t#size-cells = <1>;\n" + nodes + "};\n")


def tb_starts(workdir):
    """First-translation order of translation blocks: list of start addresses."""
    order, seen, want = [], set(), False
    with open(os.path.join(workdir, "tb.log"), errors="replace") as f:
        for line in f:
            if line.startswith("IN:"):
                want = True
                continue
            if want:
                m = re.match(r"0x([0-9a-f]+):", line)
                if m:
                    a = int(m.group(1), 16)
                    if a not in seen:
                        seen.add(a)
                        order.append(a)
                    want = False
    return order


def first_index(order, addr, what):
    check(addr in order, f"{what} at {addr:#x} never ran")
    return order.index(addr)


# ----------------------------------------------------------------------------
# What a report must show for a model

def expect_entry_state(rep, model, t):
    baseline, midr, row, mmu = MODELS[model]
    got_midr = q.hexval(rep, "midr")
    check(got_midr == midr, f"MIDR {got_midr:#010x}, expected {midr:#010x}")
    got_row, slots = select_row(t.rows, got_midr)
    check(got_row == row, f"row {got_row}, expected {row}")
    on = slots[0]
    s = q.hexval(rep, "sctlr")
    check(s & (SCTLR_M | SCTLR_C) == 0, f"SCTLR {s:#x}: MMU/protection unit or data cache on at entry")
    if on in ("caches_on_v4", "caches_on_v6", "caches_on_mpu940", "caches_on_mpu740"):
        check(s & SCTLR_W == 0, f"SCTLR {s:#x}: write buffer on at entry")
    # What the enable routine set and the disable routine leaves.
    need = {"caches_on_v4": SCTLR_I | SCTLR_RR | 0x30,
            "caches_on_v6": SCTLR_I | SCTLR_RR | 0x30 | SCTLR_U,
            "caches_on_v7": SCTLR_I | SCTLR_RR | SCTLR_U,
            "caches_on_mpu940": SCTLR_I,
            "caches_on_fa526": SCTLR_I}[on]
    check(s & need == need, f"SCTLR {s:#x}: enable bits {need:#x} of {on} missing")
    if on in ("caches_on_v6", "caches_on_v7"):
        check(s & SCTLR_A == 0, f"SCTLR {s:#x}: alignment checking left on")
    if on == "caches_on_v7":
        check(s & SCTLR_TRE == 0, f"SCTLR {s:#x}: TEX remap left on")
    return on, mmu


def expect_table(rep, on, mmu, dest, code_addrs, region_loaded=False):
    """The table the enable routine wrote; on rows that write none, the 16 KiB
    must still be as QEMU left them (zero) unless the image was loaded there."""
    if not (on in WINDOW_ATTR and mmu) and region_loaded:
        return
    vals = parse_runs(rep.get("st"))
    if on in WINDOW_ATTR and mmu:
        _, model_entries = section_model(dest, WINDOW_ATTR[on], code_addrs)
        want = [e & 0xFFF for e in model_entries]
        check(vals == want, f"section_table\n got  {runs_text(vals)}\n want {runs_text(want)}")
        check(rep.get("stbase") == "ok", f"section bases wrong from entry {rep.get('stbase')}")
    else:
        check(vals == [0] * 4096, f"{on}: no table expected, found {runs_text(vals)}")


# ----------------------------------------------------------------------------
# Scenarios per model

def sc_boot(t, model, wd):
    rep, _ = boot_none(t, model, wd)
    on, mmu = expect_entry_state(rep, model, t)
    check(q.hexval(rep, "entry") == 0x8000, f"entry {rep['entry']}")
    expect_table(rep, on, mmu, 0x8000, forced_addrs(DEFAULT_LOAD, t.syms))
    return rep


def sc_window(t, model, wd):
    # Memory start from the tree: image below the window.
    rep, _ = boot_none(t, model, wd, banks=[(0x02000000, 0x02000000)])
    on, mmu = expect_entry_state(rep, model, t)
    check(q.hexval(rep, "entry") == 0x02008000, f"entry {rep['entry']}")
    expect_table(rep, on, mmu, 0x02008000, forced_addrs(DEFAULT_LOAD, t.syms))
    # Image in the first MiB past the window's end: its own two sections forced.
    load = 0x11000000
    rep, _ = boot_none(t, model, wd, load=load, banks=[(0x01000000, 0x01000000)], ram="512M")
    on, mmu = expect_entry_state(rep, model, t)
    check(q.hexval(rep, "entry") == 0x01008000, f"entry {rep['entry']}")
    expect_table(rep, on, mmu, 0x01008000, forced_addrs(load, t.syms))
    if on in WINDOW_ATTR and mmu:
        vals = parse_runs(rep["st"])
        check(vals[0x110] == 0xC00 | WINDOW_ATTR[on] and vals[0x112] == 0xC12,
              "image sections past the window")


def sc_deferral(t, model, wd):
    s = t.syms
    on = select_row(t.rows, MODELS[model][1])[1][0]

    def order_of(load, banks, base=None):
        base = load if base is None else base
        rep, _ = boot_none(t, model, wd, load=load, banks=banks, log_tb=True)
        order = tb_starts(wd)
        fix = first_index(order, base + s["fix_address_table"], "fix_address_table")
        dh = first_index(order, base + s["decompress_and_handoff"], "decompress_and_handoff")
        bsm = base + s["build_section_map"]
        on_at = (first_index(order, base + s["caches_on_request"], "caches_on_request")
                 if on != "return" else None)
        return rep, order, fix, dh, on_at, bsm

    mem = 0x00400000
    dest = mem + 0x8000
    at_limit = dest - DEFERRAL_MARGIN - s["bss_end"]     # load address: limit == dest
    for load, deferred in ((at_limit, False), (at_limit + 0x8000, True)):
        rep, order, fix, dh, on_at, bsm = order_of(load, [(mem, 0x03C00000)])
        check(load + s["bss_end"] + DEFERRAL_MARGIN == dest + (0x8000 if deferred else 0),
              "scenario arithmetic")
        check(q.hexval(rep, "entry") == dest, f"entry {rep['entry']}")
        if on_at is not None:
            if deferred:
                check(dh < on_at, f"load {load:#x}: caches on before the bss clear")
            else:
                check(on_at < fix, f"load {load:#x}: caches not on at once")
        on_r, mmu = expect_entry_state(rep, model, t)
        expect_table(rep, on_r, mmu, dest, forced_addrs(load, s))

    # Deferred, far below the limit: image at 1 MiB, memory from 2 MiB.
    rep, order, fix, dh, on_at, bsm = order_of(DEFAULT_LOAD, [(0x00200000, 0x03E00000)])
    if on_at is not None:
        check(dh < on_at, "deferred enable ran before the bss clear")
    on_r, mmu = expect_entry_state(rep, model, t)
    expect_table(rep, on_r, mmu, 0x00208000, forced_addrs(DEFAULT_LOAD, s))

    # Deferred with a self-move: clean with the flag set, enable in the copy.
    load = 0x1000
    ksize = struct.unpack_from("<I", t.data, s["payload_size_word"])[0]
    copy = (0x8000 + ksize + 0x900) & ~0xFF
    base = copy - ((load + s["placement_check"]) & ~0x1F) + load
    rep, order, fix, dh, on_at, bsm = order_of(load, None, base=base)
    first_index(order, base + s["placement_check"], "placement_check of the copy")
    if on_at is not None:
        check(dh < on_at, "enable before the bss clear in the copy")
    on_r, mmu = expect_entry_state(rep, model, t)
    expect_table(rep, on_r, mmu, 0x8000, forced_addrs(base, s), region_loaded=True)


def sc_move(t, model, wd):
    """Caches on at once, then a self-move: the clean request runs with the
    caches on and the copy boots."""
    s = t.syms
    load = 0x7000          # code at or above the destination 0x8000: on at once
    ksize = struct.unpack_from("<I", t.data, s["payload_size_word"])[0]
    check(0x8000 + ksize > load + s["fix_address_table"], "probe too small to force a move")
    copy = (0x8000 + ksize + 0x900) & ~0xFF
    base = copy - ((load + s["placement_check"]) & ~0x1F) + load
    rep, _ = boot_none(t, model, wd, load=load, log_tb=True)
    order = tb_starts(wd)
    on = select_row(t.rows, MODELS[model][1])[1][0]
    if on != "return":
        on_at = first_index(order, load + s["caches_on_request"], "caches_on_request")
        moved = first_index(order, base + s["placement_check"], "placement_check of the copy")
        check(on_at < moved, "caches were not on before the move")
    clean = first_index(order, load + s["caches_clean_request"], "clean request after the copy")
    check(clean < first_index(order, base + s["placement_check"], "copy"), "clean before the jump")
    on_r, mmu = expect_entry_state(rep, model, t)
    expect_table(rep, on_r, mmu, 0x8000, forced_addrs(load, s), region_loaded=True)


def sc_unaligned(t, model, wd):
    s = t.syms
    load = DEFAULT_LOAD + 0x1C
    rep, _ = boot_none(t, model, wd, load=load, log_tb=True)
    on, mmu = expect_entry_state(rep, model, t)
    check(q.hexval(rep, "entry") == 0x8000, f"entry {rep['entry']}")
    expect_table(rep, on, mmu, 0x8000, forced_addrs(load, s))
    if on in ("caches_on_v4", "caches_on_v6", "caches_on_fa526"):
        start = s["mmu_switch_on"]
        first = start + list(struct.unpack_from("<24I", t.data, start)).index(SCTLR_WRITE) * 4
        order = tb_starts(wd)
        check(load + first + 16 in order, "the second SCTLR block never ran")
        check(load + first not in order, "the first SCTLR block ran across a 32-byte boundary")


def sc_virt(t, model, wd):
    args = ["-M", "virt", "-cpu", model, "-m", "256M", "-nic", "none", "-kernel", t.image] + COMMON
    rc, qm = run_qemu(args, wd)
    rep, _ = finish(rc, qm)
    on, mmu = expect_entry_state(rep, model, t)
    check(q.hexval(rep, "entry") == 0x40008000, f"entry {rep['entry']}")
    expect_table(rep, on, mmu, 0x40008000, forced_addrs(0x40010000, t.syms))
    return rep


MODEL_SCENARIOS = {"boot": sc_boot, "window": sc_window, "deferral": sc_deferral,
                   "move": sc_move, "unaligned": sc_unaligned}


# ----------------------------------------------------------------------------
# Harness scenarios: cache.S alone

OP_MAP, OP_CLEAN = 1, 2


class Harness:
    def __init__(self, workdir):
        self.dir = workdir
        objs = []
        for src in (os.path.join(ROOT, "startup", "cache.S"), os.path.join(HERE, "cpu_matrix.S")):
            obj = os.path.join(workdir, os.path.basename(src) + ".o")
            subprocess.run(["arm-none-eabi-gcc", "-c", f"-I{ROOT}", src, "-o", obj], check=True)
            objs.append(obj)
        self.elf = os.path.join(workdir, "harness.elf")
        subprocess.run(["arm-none-eabi-ld", "-T", os.path.join(HERE, "cpu_matrix.ld"), "-o",
                        self.elf] + objs, check=True)
        raw = os.path.join(workdir, "harness.raw")
        subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", self.elf, raw], check=True)
        with open(raw, "rb") as f:
            self.body = bytearray(f.read())
        self.syms = nm(self.elf)
        out = subprocess.run(["arm-none-eabi-objdump", "-d", self.elf], check=True,
                             capture_output=True, text=True).stdout
        self.code = [(int(a, 16), int(w, 16)) for a, w in
                     re.findall(r"^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s", out, re.M)]

    def run(self, machine, model, ram, load, params, extra=()):
        body = bytearray(self.body)
        struct.pack_into("<5I", body, self.syms["harness_params"], *params)
        path = os.path.join(self.dir, "harness.bin")
        with open(path, "wb") as f:
            f.write(body)
        result = os.path.join(self.dir, "result.bin")
        if os.path.exists(result):
            os.remove(result)
        args = ["-M", machine, "-cpu", model, "-m", ram] + COMMON + [
            "-device", f"loader,file={path},addr={load:#x},cpu-num=0,force-raw=on"] + list(extra)
        if machine.startswith("virt"):
            args += ["-nic", "none"]
        rc, qm = run_qemu(args, self.dir)
        check(rc == 0 and os.path.exists(result), f"harness failed ({rc})\n{qm.console()}")
        with open(result, "rb") as f:
            return f.read()

    def word_in(self, routine, word):
        lo = self.syms[routine]
        hi = min(a for a in self.syms.values() if a > lo)
        hits = [a for a, w in self.code if lo <= a < hi and w == word]
        check(len(hits) == 1, f"{routine}: {len(hits)} instructions {word:#010x}")
        return hits[0]


VIRT_LOAD = 0x40100000


def sc_unit_map(wd):
    h = Harness(wd)
    s = h.syms
    bsm_off = s["build_section_map"]
    cases = [
        # (kernel destination word, run address or 0, why)
        (0x80008000, 0, "table at 0x80004000, window 0x80000000-0x90000000"),
        (0x60048000, 0, "window from 0x60040000: section 0x600 outside, 0x601-0x700 inside"),
        (0x48008000, 0xC0000000, "code outside the window: its two sections forced"),
        (0x48008001, 0, "flag bit ignored for the placement"),
        (0xF0008000, 0, "window past the top of the address space: clipped"),
        (0xFFF08000, 0xFFFF0000, "code in the topmost MiB: nothing written past the table"),
        (0x70008000, 0xA0000000 - bsm_off, "build_section_map at a MiB start, code before it"),
    ]
    for attr in (0x01E, 0x00E):
        for dest, run_at, why in cases:
            load = VIRT_LOAD
            base = run_at or load
            res = h.run("virt", "cortex-a15", "3G", load, [OP_MAP, run_at, dest, attr, 0])
            t_ret = struct.unpack_from("<I", res, 0)[0]
            words = struct.unpack_from("<4098I", res, 4)
            t, want = section_model(dest, attr, forced_addrs(base, s))
            where = f"dest {dest:#x} run {base:#x} attr {attr:#x} ({why})"
            check(t_ret == t, f"{where}: table at {t_ret:#x}, expected {t:#x}")
            check(words[0] == 0x5A5A5A5A and words[4097] == 0x5A5A5A5A,
                  f"{where}: written outside the table")
            got = list(words[1:4097])
            if got != want:
                bad = [i for i in range(4096) if got[i] != want[i]][:8]
                raise Failure(f"{where}: entries differ at "
                              + ", ".join(f"{i:#x}: {got[i]:#x} != {want[i]:#x}" for i in bad))
    # Section entries written out by hand, independent of the model above.
    res = h.run("virt", "cortex-a15", "3G", VIRT_LOAD, [OP_MAP, 0, 0x80008000, 0x01E, 0])
    e = struct.unpack_from("<4098I", res, 4)[1:]
    check(e[0] == 0x00000C12 and e[0x800] == 0x80000C1E and e[0x8FF] == 0x8FF00C1E
          and e[0x900] == 0x90000C12, "entries 0, 0x800, 0x8ff, 0x900 for 0x80008000")
    res = h.run("virt", "cortex-a15", "3G", VIRT_LOAD, [OP_MAP, 0, 0x60048000, 0x00E, 0])
    e = struct.unpack_from("<4098I", res, 4)[1:]
    inside = [i for i in range(0x500, 0x800) if e[i] & 0xFFF == 0xC0E]
    check(inside == list(range(0x601, 0x701)), "window of 0x60048000: 256 sections from 0x601")


def sc_unit_clean(wd):
    h = Harness(wd)
    line_op = h.word_in("caches_clean_v7", 0xEE070F3E)     # mcr p15, 0, r0, c7, c14, 1
    tail_op = h.word_in("caches_clean_v7", 0xEE07CF15)     # mcr p15, 0, ip, c7, c5, 0
    whole_op = h.word_in("caches_clean_v7", 0xEE07CF1E)    # mcr p15, 0, ip, c7, c14, 0
    load = 0x00100000
    cases = [
        (0x80008010, 0x80008050), (0x7FFFFFC0, 0x80000040), (0xFFFFFF80, 0x00000000),
        (0xFFFFFFC4, 0xFFFFFFC8), (0x00001000, 0x00001001), (0x12345678, 0x12345A00),
    ]
    for model in ("cortex-a15", "cortex-a9", "cortex-a8", "cortex-a7", "cortex-r5", "arm1176"):
        for (start, end), deferred in [(c, False) for c in cases] + [(cases[0], True)]:
            log = os.path.join(wd, "cpu.log")
            filt = ",".join(f"{a:#x}+4" for a in (load + line_op, load + tail_op, load + whole_op))
            res = h.run("none", model, "64M", load,
                        [OP_CLEAN, 0, 0x8000 | int(deferred), start, end],
                        extra=["-singlestep", "-d", "cpu", "-dfilter", filt, "-D", log])
            midr, ctr, mmfr1 = struct.unpack("<3I", res)
            hits = cpu_log(log)
            lines = [r0 for pc, r0 in hits if pc == load + line_op]
            whole = [pc for pc, _ in hits if pc == load + whole_op]
            tails = [pc for pc, _ in hits if pc == load + tail_op]
            where = f"{model} [{start:#x}, {end:#x}) deferred={deferred}"
            check(len(tails) == 1, f"{where}: instruction cache invalidated {len(tails)} times")
            if deferred:
                check(not lines and not whole, f"{where}: data cache touched")
                continue
            if (mmfr1 >> 16) & 0xF:
                check(len(whole) == 1 and not lines, f"{where}: whole-cache clean expected")
                continue
            size = 4 << ((ctr >> 16) & 0xF)
            first, last = start & ~(size - 1), ((end - 1) & 0xFFFFFFFF) & ~(size - 1)
            want = list(range(first, last + 1, size))
            check(lines == want, f"{where}: lines {[hex(x) for x in lines]}, want "
                                 f"{[hex(x) for x in want]} (line {size})")
            if size == 64 and (start, end) in LINES_64:
                check(lines == LINES_64[(start, end)], f"{where}: example lines")
            check(not whole, f"{where}: whole-cache clean where ID_MMFR1 has none")


# The examples for 64-byte lines, spelled out.
LINES_64 = {
    (0x80008010, 0x80008050): [0x80008000, 0x80008040],
    (0x7FFFFFC0, 0x80000040): [0x7FFFFFC0, 0x80000000],
    (0xFFFFFF80, 0x00000000): [0xFFFFFF80, 0xFFFFFFC0],
}


def cpu_states(path):
    """Registers before each logged instruction of QEMU's -d cpu output."""
    states, regs = [], {}
    with open(path, errors="replace") as f:
        for line in f:
            for n, v in re.findall(r"R(\d\d)=([0-9a-f]{8})", line):
                regs[int(n)] = int(v, 16)
            m = re.match(r"PSR=([0-9a-f]{8})", line)
            if m and 15 in regs:
                regs["psr"] = int(m.group(1), 16)
                states.append(regs)
                regs = {}
    return states


def condition_passes(cond, psr):
    n, z, c, v = (psr >> 31) & 1, (psr >> 30) & 1, (psr >> 29) & 1, (psr >> 28) & 1
    return {"": True, "al": True, "eq": z, "ne": not z, "cs": c, "hs": c, "cc": not c, "lo": not c,
            "mi": n, "pl": not n, "vs": v, "vc": not v, "hi": c and not z, "ls": not c or z,
            "ge": n == v, "lt": n != v, "gt": not z and n == v, "le": z or n != v}[cond]


def cpu_log(path):
    """(PC, R0) before each logged instruction."""
    return [(r[15], r[0]) for r in cpu_states(path)]


# The CP15 c7 operations each whole-cache clean routine makes, in order, with
# caches_deferred_flag clear and set ("x*" repeats, "loads" the block reads).
CLEAN_SEQUENCES = {
    "caches_clean_v6": (["c7,c14,0", "c7,c5,0", "c7,c15,0", "c7,c10,4"], ["c7,c5,0", "c7,c10,4"]),
    "caches_clean_v5tej": (["c7,c14,3*", "c7,c5,0", "c7,c10,4"], []),
    "caches_clean_v4": (["loads", "c7,c5,0", "c7,c6,0", "c7,c10,4"], []),
    "caches_clean_mpu940": (["c7,c14,2*", "c7,c5,0", "c7,c10,4"], []),
}
CLEAN_MODELS = ["arm926", "arm1026", "arm946", "arm1136", "arm1136-r2", "sa1100", "sa1110",
                "pxa250", "pxa270", "ti925t"]


def sc_unit_clean_whole(wd):
    """The whole-cache clean routines of the pre-CPUID rows on their QEMU cores:
    the cache operations they make, in order, and none while the flag is set."""
    h = Harness(wd)
    out = subprocess.run(["arm-none-eabi-objdump", "-d", h.elf], check=True,
                         capture_output=True, text=True).stdout
    text = {int(a, 16): t for a, t in re.findall(r"^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(.*)$", out, re.M)}
    load = 0x00100000
    lo, hi = h.syms["caches_clean_request"], h.syms["cache_clean_routines_end"]
    rows = read_table(h_image_bytes(h), h.syms)
    for model in CLEAN_MODELS:
        midr = MODELS[model][1]
        routine = select_row(rows, midr)[1][2]
        for deferred in (False, True):
            log = os.path.join(wd, "cpu.log")
            res = h.run("none", model, "64M", load, [OP_CLEAN, 0, 0x8000 | int(deferred), 0x8000, 0x9000],
                        extra=["-singlestep", "-d", "cpu", "-dfilter", f"{load + lo:#x}+{hi - lo:#x}",
                               "-D", log])
            got_midr, ctr, _ = struct.unpack("<3I", res)
            check(got_midr == midr, f"{model}: MIDR {got_midr:#x}")
            ops, loads, values = [], 0, []
            for regs in cpu_states(log):
                insn = text.get(regs[15] - load, "")
                m = re.match(r"(mcr|mrc)(\w\w)?\s+15, 0, (\w+), cr(\d+), cr(\d+), \{(\d)\}", insn)
                if m and not condition_passes(m.group(2) or "", regs["psr"]):
                    continue
                if m and m.group(4) == "7":
                    op = f"c7,c{m.group(5)},{m.group(6)}"
                    if not ops or ops[-1] != op + "*" or op not in ("c7,c14,3", "c7,c14,2"):
                        ops.append(op + ("*" if op in ("c7,c14,3", "c7,c14,2") else ""))
                    if op == "c7,c14,2":
                        values.append(regs[{"r2": 2}[m.group(3)]])
                elif re.match(r"ldr\s+r1, \[r0\], r3", insn):
                    if not ops or ops[-1] != "loads":
                        ops.append("loads")
                    loads += 1
            want = CLEAN_SEQUENCES[routine][int(deferred)]
            where = f"{model} ({routine}) deferred={deferred}"
            check(ops == want, f"{where}: cache operations {ops}, want {want}")
            if routine == "caches_clean_mpu940" and not deferred:
                order = [(n << 26) | (seg << 5) for seg in range(7, -1, -1) for n in range(63, -1, -1)]
                check(values == order, f"{where}: {len(values)} entries, not segment 7..0 x index 63..0")
            if routine == "caches_clean_v4" and not deferred:
                size, step = 0x10000, 32
                if ctr != midr:
                    size = 0x400 << ((ctr >> 18) & 7)
                    size += size // 2 if ctr & (1 << 14) else 0
                    step = 8 << ((ctr >> 12) & 3)
                check(loads == size // step, f"{where}: {loads} reads, want {size // step} "
                                             f"(block {size:#x}, step {step})")


def h_image_bytes(h):
    return bytes(h.body)


# ----------------------------------------------------------------------------

def run_model(tg, model, names):
    baseline = MODELS[model][0]
    check(baseline in tg, f"no {baseline} target build")
    t = tg[baseline]
    for name in names:
        with q.Workdir() as wd:
            MODEL_SCENARIOS[name](t, model, wd)
    if model in VIRT_MODELS:
        with q.Workdir() as wd:
            sc_virt(t, model, wd)


def table(tg):
    print(f"{'model':<12} {'MIDR':<10} {'row':>3}  {'enable / disable / clean':<58} result")
    for model, (baseline, midr, row, _) in MODELS.items():
        t = tg.get(baseline)
        if t is None:
            print(f"{model:<12} {midr:08x}   {row:>3}  no {baseline} build")
            continue
        got_row, slots = select_row(t.rows, midr)
        try:
            run_model(tg, model, list(MODEL_SCENARIOS))
            result = f"boots ({baseline}); all scenarios pass"
        except Failure as e:
            result = "FAIL: " + str(e).splitlines()[0]
        print(f"{model:<12} {midr:08x}   {got_row:>3}  {' / '.join(slots):<58} {result}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--target-dir", action="append", default=[])
    ap.add_argument("--model")
    ap.add_argument("--scenario", action="append", help="per-model scenario (default: all)")
    ap.add_argument("--unit", choices=["map", "clean", "clean-whole"])
    ap.add_argument("--table", action="store_true")
    ap.add_argument("--list-models", action="store_true")
    args = ap.parse_args()
    if args.list_models:
        print(";".join(MODELS))
        return 0
    dirs = [d for arg in args.target_dir for d in arg.split(";") if d]
    try:
        if args.unit:
            with q.Workdir() as wd:
                {"map": sc_unit_map, "clean": sc_unit_clean,
                 "clean-whole": sc_unit_clean_whole}[args.unit](wd)
        elif args.table:
            table(targets(dirs))
        else:
            run_model(targets(dirs), args.model, args.scenario or list(MODEL_SCENARIOS))
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
