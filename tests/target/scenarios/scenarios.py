#!/usr/bin/env python3
"""QEMU scenarios of the boot image: each boots a test image around the probe
kernel and checks the probe's report (registers, mode, control register,
entry address, CRC32 of the kernel, device tree) or the halt text.

  scenarios.py --target-dir DIR --list
  scenarios.py --target-dir DIR --scenario NAME
"""
import argparse
import dataclasses
import json
import os
import re
import struct
import subprocess
import sys
import time

import qemu_run as q
import uefi_fixture

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built_images  # noqa: E402

QEMU_TIMEOUT = 90  # generous: CI runs many QEMUs at once
UBOOT_BIOS = "/usr/lib/u-boot/qemu_arm/u-boot.bin"

COMMON = ["-display", "none", "-monitor", "none", "-serial", "stdio",
          "-semihosting-config", "enable=on,target=native"]
VIRT = ["-M", "virt", "-cpu", "cortex-a15", "-m", "512", "-nic", "none"]
VIRT_HYP = ["-M", "virt,virtualization=on", "-cpu", "cortex-a15", "-m", "512", "-nic", "none"]
NONE_512 = ["-M", "none", "-cpu", "cortex-a15", "-m", "512"]  # RAM at 0

# -M virt: RAM at 0x40000000. QEMU puts its tree at RAM start when there is no
# -kernel; the kernel destination 0x40008000 would overwrite it, so the test
# loader copies it out of the way first (as a boot loader would).
VIRT_QEMU_TREE = 0x40000000
VIRT_TREE_COPY = 0x4E000000
VIRT_LOADER = 0x4F000000
VIRT_KERNEL_TREE = 0x48000000  # -kernel with 512 MiB: RAM + 128 MiB
# -M none -m 512: RAM 0..0x20000000; the loader sits at the top, vectors at 0.
NONE_LOADER = 0x1F000000
NONE_TREE = 0x01000000
NONE_BLOB = 0x01000000

SILENT = ""
SEMIHOST_BOOT_TEXT = "Uncompressing Vorek... done, booting the kernel.\n"
HALT_CORRUPT = "Uncompressing Vorek...\n\nXZ-compressed data is corrupt\n\n -- System halted"
# A size word that no placement satisfies halts before the decompression starts.
HALT_SIZE_REFUSED = "\n\nXZ-compressed data is corrupt\n\n -- System halted"

# r2 kinds for the test loader.
QEMU_TREE = "qemu-tree"
OWN_TREE = "own-tree"
BLOB = "blob"


def memory_dts(banks, address_cells=1, size_cells=1):
    """A minimal tree with one memory node per bank (cells given as lists)."""
    nodes = []
    for i, cells in enumerate(banks):
        reg = " ".join(f"0x{c:x}" for c in cells)
        nodes.append(f"\tmemory@{i} {{\n\t\tdevice_type = \"memory\";\n\t\treg = <{reg}>;\n\t}};\n")
    return ("/dts-v1/;\n/ {\n"
            f"\t#address-cells = <{address_cells}>;\n\t#size-cells = <{size_cells}>;\n"
            "\tmodel = \"vorek-test\";\n\tchosen { };\n" + "".join(nodes) + "};\n")


# An ATAG list (ATAG_CORE, ATAG_MEM, ATAG_NONE): something that is not a tree.
ATAG_LIST = struct.pack("<5I4I2I", 5, 0x54410001, 1, 4096, 0,
                        4, 0x54410002, 0x10000000, 0, 0, 0)


@dataclasses.dataclass
class Expect:
    entry: int
    r1: int
    r2: object            # int, or "uboot": the tree U-Boot reports
    mode: int = q.MODE_SVC
    dtb: object = None    # None: r2 must not hold a tree; True: a tree at r2; int: its totalsize
    masks: int = 0xC0     # IRQ and FIQ mask bits expected in SVC mode


@dataclasses.dataclass
class Scenario:
    name: str
    doc: str
    machine: list
    expect: Expect = None
    image: str = "probe"
    boot: str = "kernel"  # kernel (QEMU's -kernel), loader (test loader), uboot (bootz)
    image_addr: int = 0
    r0: int = 0xA5A5A5A5
    r1: int = 0
    r2: object = 0
    mode: int = q.MODE_AS_RESET
    psr_bits: int = 0     # IRQ and FIQ unmasked unless asked: the image must mask them
    vectors: int = q.VECTORS_VBAR
    tree: str = None      # device-tree source placed for OWN_TREE
    halt: str = None      # expected semihosting text of a halting image
    semihost_text: str = SILENT  # image output expected before the report
    loader_notes: tuple = ()     # lines the loader must print
    loader_addr: int = 0
    tree_size: int = 0           # totalsize of the compiled tree
    entry_symbol: str = None     # enter the image at this symbol instead of its first byte
    r9: int = 0                  # r9 of the loader's bank: an image entered in FIQ mode meets it later
    size_word: object = None     # real size -> size word of a patched copy of the image
    blobs: tuple = ()            # (address, bytes) placed in RAM before the start
    check: object = None         # check(report, problems): further checks of the report


def loader_case(name, doc, machine, image_addr, expect, **kw):
    loader_addr = NONE_LOADER if machine is NONE_512 else VIRT_LOADER
    vectors = q.VECTORS_AT_ZERO if machine is NONE_512 else q.VECTORS_VBAR
    kw.setdefault("vectors", vectors)
    return Scenario(name=name, doc=doc, machine=machine, expect=expect, boot="loader",
                    image_addr=image_addr, loader_addr=loader_addr, **kw)


MT = 0x00000C1A  # machine type the test loader passes

# The made-up UEFI hand-off beside the tree; the kernel region from 0x08000000.
FIXTURE_BASE = 0x01100000
FIXTURE_KERNEL_BASE = 0x08000000


def uefi_fixture_case(name, doc, variant="sorted", desc_size=48):
    """The probe reads a made-up UEFI hand-off (see uefi_fixture) on the bare road."""
    blob, chosen, expected = uefi_fixture.build(FIXTURE_BASE, FIXTURE_KERNEL_BASE,
                                                FIXTURE_KERNEL_BASE + 0x8000, variant, desc_size)
    tree = memory_dts([[0, 0x20000000]]).replace("\tchosen { };\n", "\tchosen {\n" + chosen + "\t};\n")

    def check(rep, problems):
        uefi_fixture.compare(expected, q.parse_uefi_report(rep) or {}, problems)
        handoff = q.handoff_problems(rep, r1=MT)
        if variant in ("sorted", "unsorted") and desc_size >= 40:
            problems.extend(handoff)
        elif not any(p.startswith("memory map") for p in handoff):
            problems.append(f"the hand-off check misses the broken memory map: {handoff}")
    return loader_case(name, doc, NONE_512, 0x0C000000,
                       Expect(entry=FIXTURE_KERNEL_BASE + 0x8000, r1=MT, r2=NONE_TREE, dtb=True),
                       r1=MT, r2=OWN_TREE, tree=tree, blobs=((FIXTURE_BASE, blob),), check=check)


def check_bridges(rep, problems):
    pci = q.parse_uefi_report(rep).get("pci", {}) if q.parse_uefi_report(rep) else {}
    want = {"00:00.0": 0x0600, "00:02.0": 0x0604, "00:03.0": 0x0604}
    for where, cls in want.items():
        if pci.get(where, (None,))[0] != cls:
            problems.append(f"pci {where}: {pci.get(where)}, expected class {cls:#06x}; pci = {pci}")


VIRT_PCI = (["-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "512", "-nic", "none",
             "-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=2",
             "-device", "virtio-rng-pci,bus=rp1",
             "-device", "pci-bridge,id=br1,chassis_nr=2,bus=pcie.0,addr=3",
             "-device", "bochs-display,bus=br1,addr=2,romfile="])

SCENARIOS = [
    # QEMU's own loader: image at RAM + 0x10000, kernel at RAM + 0x8000.
    Scenario("qemu_kernel_svc",
             "-kernel: entered in SVC with r1 = ~0 and QEMU's tree; messages of the semihosting build",
             VIRT, Expect(entry=0x40008000, r1=0xFFFFFFFF, r2=VIRT_KERNEL_TREE, dtb=True),
             image="probe_semihost", semihost_text=SEMIHOST_BOOT_TEXT),
    Scenario("qemu_kernel_move",
             "-kernel with a 192 KiB kernel over the loaded image: the image must move itself",
             VIRT, Expect(entry=0x40008000, r1=0xFFFFFFFF, r2=VIRT_KERNEL_TREE, dtb=True),
             image="probe_big"),
    Scenario("qemu_kernel_move_odd_size_word",
             "the size word at an odd offset is read byte-wise: the move clears the 192 KiB kernel",
             VIRT, Expect(entry=0x40008000, r1=0xFFFFFFFF, r2=VIRT_KERNEL_TREE, dtb=True),
             image="probe_odd"),
    Scenario("qemu_kernel_hyp",
             "-kernel with virtualization=on: kernel entered in HYP, HSCTLR M and C clear",
             VIRT_HYP, Expect(entry=0x40008000, r1=0xFFFFFFFF, r2=VIRT_KERNEL_TREE,
                              mode=q.MODE_HYP, dtb=True)),
    Scenario("qemu_kernel_hyp_move",
             "HYP entry and a self-move: HYP's vectors must follow the copy",
             VIRT_HYP, Expect(entry=0x40008000, r1=0xFFFFFFFF, r2=VIRT_KERNEL_TREE,
                              mode=q.MODE_HYP, dtb=True),
             image="probe_big"),

    # The test loader under -M virt, QEMU's tree copied to VIRT_TREE_COPY.
    loader_case("loader_virt_far",
                "image far above the kernel (candidate 0x40000000 inside the bank): no move",
                VIRT, 0x44000000, Expect(entry=0x40008000, r1=MT, r2=VIRT_TREE_COPY, dtb=True),
                r1=MT, r2=QEMU_TREE),
    loader_case("loader_virt_dest_in_image",
                "image at 0x48000000: candidate 0x48000000 is in the bank, so the kernel goes to "
                "0x48008000, inside the running image: deferred caches and a move",
                VIRT, 0x48000000, Expect(entry=0x48008000, r1=MT, r2=VIRT_TREE_COPY, dtb=True),
                r1=MT, r2=QEMU_TREE),
    loader_case("loader_virt_hyp",
                "entered in HYP far above the kernel: HYP at the kernel with the loader's r1, r2",
                VIRT_HYP, 0x44000000,
                Expect(entry=0x40008000, r1=MT, r2=VIRT_TREE_COPY, mode=q.MODE_HYP, dtb=True),
                r1=MT, r2=QEMU_TREE),
    loader_case("loader_virt_svc_on_hyp_machine",
                "virtualization=on but the loader drops to SVC first: the kernel stays in SVC",
                VIRT_HYP, 0x44000000, Expect(entry=0x40008000, r1=MT, r2=VIRT_TREE_COPY, dtb=True),
                r1=MT, r2=QEMU_TREE, mode=q.MODE_SVC),
    loader_case("loader_virt_big_far",
                "a 192 KiB kernel far below the image: no move, every byte arrives",
                VIRT, 0x44000000, Expect(entry=0x40008000, r1=MT, r2=VIRT_TREE_COPY, dtb=True),
                image="probe_big", r1=MT, r2=QEMU_TREE),

    # The test loader under -M none (RAM at 0), image at 0x0C000000: candidate 0x08000000.
    loader_case("loader_r2_zero",
                "r2 = 0: memory start is the candidate; r2 reaches the kernel as 0",
                NONE_512, 0x0C000000, Expect(entry=0x08008000, r1=MT, r2=0), r1=MT, r2=0),
    loader_case("loader_r2_not_tree",
                "r2 points at an ATAG list: candidate kept, r2 passed on unchanged",
                NONE_512, 0x0C000000, Expect(entry=0x08008000, r1=MT, r2=NONE_BLOB), r1=MT, r2=BLOB),
    loader_case("loader_tree_bank_below",
                "the only bank (0x04300000, 48 MiB) misses the candidate: memory start = "
                "bank rounded up to 2 MiB = 0x04400000",
                NONE_512, 0x0C000000, Expect(entry=0x04408000, r1=MT, r2=NONE_TREE, dtb=True),
                r1=MT, r2=OWN_TREE, tree=memory_dts([[0x04300000, 0x03000000]])),
    loader_case("loader_tree_bank_holds_candidate",
                "a bank from 0x04200000 holds the candidate: memory start stays 0x08000000",
                NONE_512, 0x0C000000, Expect(entry=0x08008000, r1=MT, r2=NONE_TREE, dtb=True),
                r1=MT, r2=OWN_TREE, tree=memory_dts([[0x04200000, 0x10000000]])),
    loader_case("loader_tree_two_cells",
                "#address-cells = #size-cells = 2: a bank above 4 GiB is ignored, the low bank "
                "0x02000000 gives memory start 0x02000000",
                NONE_512, 0x0C000000, Expect(entry=0x02008000, r1=MT, r2=NONE_TREE, dtb=True),
                r1=MT, r2=OWN_TREE,
                tree=memory_dts([[0x1, 0x0, 0x0, 0x10000000], [0x0, 0x02000000, 0x0, 0x01000000]],
                                address_cells=2, size_cells=2)),
    loader_case("loader_system_mode",
                "entered in System mode with IRQ and FIQ unmasked: kernel in SVC, both masked",
                NONE_512, 0x0C000000, Expect(entry=0x08008000, r1=MT, r2=0),
                r1=MT, r2=0, mode=q.MODE_SYS),
    loader_case("loader_user_mode",
                "entered in User mode: the image leaves it by the enter-SVC semihosting request, "
                "which the loader's SVC vector serves",
                NONE_512, 0x0C000000, Expect(entry=0x08008000, r1=MT, r2=0),
                r1=MT, r2=0, mode=q.MODE_USR, loader_notes=("LOADER served=enter-svc",)),
    loader_case("loader_user_mode_virt",
                "User-mode entry under -M virt (VBAR vectors), QEMU's tree in r2",
                VIRT, 0x44000000, Expect(entry=0x40008000, r1=MT, r2=VIRT_TREE_COPY, dtb=True),
                r1=MT, r2=QEMU_TREE, mode=q.MODE_USR, loader_notes=("LOADER served=enter-svc",)),

    # The EFI stub's re-entry, driven by the test loader: r0 = kernel destination,
    # r1 = device tree, r2 = its size; machine type ~0, no memory-start check, no move.
    loader_case("uefi_reentry_svc",
                "enter_from_uefi in SVC with the MMU off and IRQ/FIQ unmasked: kernel at r0, "
                "r1 = ~0, the tree in r2, masks left as they were",
                VIRT, 0x44000000,
                Expect(entry=0x40208000, r1=0xFFFFFFFF, r2=VIRT_TREE_COPY, dtb=True, masks=0),
                entry_symbol="enter_from_uefi", r0=0x40208000, r1=QEMU_TREE, r2=0x100000,
                mode=q.MODE_SVC),
    loader_case("uefi_reentry_hyp",
                "enter_from_uefi in HYP with HYP translation off: drop to SVC through the shim, "
                "kernel entered in HYP",
                VIRT_HYP, 0x44000000,
                Expect(entry=0x40208000, r1=0xFFFFFFFF, r2=VIRT_TREE_COPY, mode=q.MODE_HYP, dtb=True),
                entry_symbol="enter_from_uefi", r0=0x40208000, r1=QEMU_TREE, r2=0x100000),

    # FIQ mode banks r8-r12: the image must keep the tree and the entry record elsewhere.
    loader_case("loader_fiq_mode_tree",
                "entered in FIQ mode with a tree: r2 reaches the kernel and the tree's bank "
                "0x04300000 gives memory start 0x04400000",
                NONE_512, 0x0C000000, Expect(entry=0x04408000, r1=MT, r2=NONE_TREE, dtb=True),
                r1=MT, r2=OWN_TREE, tree=memory_dts([[0x04300000, 0x03000000]]), mode=q.MODE_FIQ),
    loader_case("loader_fiq_mode_r9_hyp",
                "entered in FIQ mode on a machine without HYP while the other bank's r9 holds "
                "0x1A, the HYP mode number: the kernel is entered in SVC",
                VIRT, 0x44000000, Expect(entry=0x40008000, r1=MT, r2=VIRT_TREE_COPY, dtb=True),
                r1=MT, r2=QEMU_TREE, mode=q.MODE_FIQ, r9=q.MODE_HYP),

    # HVBAR ignores address bits 4-0: HYP entry at a load address that is 4 but not 32-byte aligned.
    *[loader_case(name, doc, VIRT_HYP, addr,
                  Expect(entry=entry, r1=MT, r2=VIRT_TREE_COPY, mode=q.MODE_HYP, dtb=True),
                  r1=MT, r2=QEMU_TREE)
      for name, addr, entry, doc in [
          ("loader_hyp_unaligned", 0x44000004, 0x40008000,
           "HYP entry at 0x44000004, far above the kernel: no move, HYP at the kernel"),
          ("loader_hyp_unaligned_move", 0x48000004, 0x48008000,
           "HYP entry at 0x48000004 with the kernel at 0x48008000: deferred caches and a "
           "move that keeps the misalignment; HYP's vectors follow the copy"),
      ]],
    loader_case("loader_hyp_unaligned_move_caches_on",
                "HYP entry at 0x48010004 with the 192 KiB kernel at 0x48008000 and r2 = 0: caches "
                "on at once, then a move; HYP's vectors follow the copy",
                VIRT_HYP, 0x48010004, Expect(entry=0x48008000, r1=MT, r2=0, mode=q.MODE_HYP),
                image="probe_big", r1=MT, r2=0),
    loader_case("uefi_reentry_hyp_unaligned",
                "enter_from_uefi in HYP (translation off) with the image at 0x44000004",
                VIRT_HYP, 0x44000004,
                Expect(entry=0x40208000, r1=0xFFFFFFFF, r2=VIRT_TREE_COPY, mode=q.MODE_HYP, dtb=True),
                entry_symbol="enter_from_uefi", r0=0x40208000, r1=QEMU_TREE, r2=0x100000),

    # U-Boot.
    Scenario("uboot_bootz",
             "U-Boot bootz <addr> - ${fdtcontroladdr}: r1 = 0 and U-Boot's tree in r2",
             VIRT, Expect(entry=0x40008000, r1=0, r2="uboot", dtb=True),
             boot="uboot", image_addr=0x40400000),

    # What the probe reports for the UEFI road, from made-up tables.
    uefi_fixture_case("probe_uefi_tables",
                      "the probe decodes chosen properties, memory map and configuration tables"),
    uefi_fixture_case("probe_uefi_mmap_unsorted",
                      "40-byte descriptors in descending order: well-formed, not sorted",
                      "unsorted", 40),
    *[uefi_fixture_case(f"probe_uefi_mmap_{name}", f"memory-map check finds {doc}", variant, size)
      for name, variant, size, doc in (
          ("overlap", "overlap", 48, "the overlapping descriptor"),
          ("bad_type", "bad_type", 48, "the descriptor of type 16"),
          ("nokernel", "nokernel", 48, "no region holding the kernel"),
          ("kernel_type", "kernel_type", 48, "the kernel outside EfiLoaderData"),
          ("bad_size", "bad_size", 48, "a map size that is no multiple of the descriptor size"),
          ("short_desc", "sorted", 32, "descriptors shorter than 40 bytes"))],
    Scenario("qemu_kernel_pci",
             "highmem=off with a root port and a bridge: the probe lists them through ECAM",
             VIRT_PCI, Expect(entry=0x40008000, r1=0xFFFFFFFF, r2=VIRT_KERNEL_TREE, dtb=True),
             check=check_bridges),

    # A damaged payload.
    Scenario("damaged_payload_halts",
             "a flipped byte in the XZ data: the halt message, and the kernel never runs",
             VIRT, image="damaged", halt=HALT_CORRUPT),
    Scenario("empty_kernel_halts",
             "a stream that decodes to nothing under a size word of 0x10000: not entered",
             VIRT, image="empty_kernel", size_word=lambda n: 0x10000, halt=HALT_CORRUPT),
] + [
    # Damaged size words around the 192 KiB kernel, -kernel at 0x40010000 (kernel at 0x40008000).
    Scenario(f"size_word_{name}_halts", doc, VIRT, image="probe_big_semihost", size_word=size, halt=halt)
    for name, doc, size, halt in [
        ("zero", "size word 0: no move, and no kernel to enter", lambda n: 0, HALT_CORRUPT),
        ("0x100", "size word 0x100: no move; the decoder stops at the bound instead of writing "
         "over the image", lambda n: 0x100, HALT_CORRUPT),
        ("half", "half the size: a move too short for the kernel; the decoder stops at the bound",
         lambda n: n // 2, HALT_CORRUPT),
        ("larger", "0x1000 more than the stream decodes to: the short kernel is not entered",
         lambda n: n + 0x1000, HALT_CORRUPT),
        ("wraps", "0xBFFF8000: the kernel's end wraps to 0, refused before anything moves",
         lambda n: 0xBFFF8000, HALT_SIZE_REFUSED),
        ("past_window", "0x0FFED000: the copy would leave the 256 MiB cacheable window, refused",
         lambda n: 0x0FFED000, HALT_SIZE_REFUSED),
        ("window_edge", "0x0FF00000: the copy still fits the window; the stream is short",
         lambda n: 0x0FF00000, HALT_CORRUPT),
    ]
]


class Failure(Exception):
    pass


def load_manifest(target_dir):
    path = os.path.join(target_dir, "target_tests.json")
    try:
        with open(path) as f:
            return json.load(f)
    except OSError as e:
        raise Failure(f"no target build manifest: {e}")


def existing(path, what):
    if not os.path.isfile(path):
        raise Failure(f"{what} not built: {path}")
    return path


def qemu_args(s, manifest, work):
    image = existing(manifest["images"][s.image], f"image '{s.image}'")
    if s.size_word is not None:
        image = sized_image(image, s.size_word, work)
    args = list(s.machine) + COMMON
    if s.boot == "kernel":
        return args + ["-kernel", image]
    args += ["-device", f"loader,file={image},addr={s.image_addr:#x},force-raw=on"]
    if s.boot == "uboot":
        return args + ["-bios", existing(UBOOT_BIOS, "u-boot-qemu")]
    # Test loader.
    r1, r2, tree_src, tree_dst = s.r1, s.r2, 0, 0
    if r1 == QEMU_TREE:  # re-entry from the EFI stub: r1 = tree, r2 = its size
        r1, tree_src, tree_dst = VIRT_TREE_COPY, VIRT_QEMU_TREE, VIRT_TREE_COPY
    if r2 == QEMU_TREE:
        r2, tree_src, tree_dst = VIRT_TREE_COPY, VIRT_QEMU_TREE, VIRT_TREE_COPY
    elif r2 == OWN_TREE:
        blob = q.compile_dts(s.tree, os.path.join(work, "tree.dtb"))
        s.tree_size = os.path.getsize(blob)
        args += ["-device", f"loader,file={blob},addr={NONE_TREE:#x},force-raw=on"]
        r2 = NONE_TREE
    elif r2 == BLOB:
        path = os.path.join(work, "atags.bin")
        with open(path, "wb") as f:
            f.write(ATAG_LIST)
        args += ["-device", f"loader,file={path},addr={NONE_BLOB:#x},force-raw=on"]
        r2 = NONE_BLOB
    for i, (addr, data) in enumerate(s.blobs):
        path = os.path.join(work, f"blob{i}.bin")
        with open(path, "wb") as f:
            f.write(data)
        args += ["-device", f"loader,file={path},addr={addr:#x},force-raw=on"]
    entry = s.image_addr + (symbol_offset(image, s.entry_symbol) if s.entry_symbol else 0)
    params = q.loader_params(entry, r0=s.r0, r1=r1, r2=r2, mode=s.mode,
                             psr_bits=s.psr_bits, tree_src=tree_src, tree_dst=tree_dst,
                             vectors=s.vectors, r9=s.r9)
    loader = q.write_loader(existing(manifest["loader"], "test loader"), params,
                            os.path.join(work, "loader.bin"))
    return args + ["-device", f"loader,file={loader},addr={s.loader_addr:#x},cpu-num=0"]


def sized_image(image, size_word, work):
    """A copy of the image whose payload_size_word is size_word(real size); the
    extension table gives the word's offset."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    table = struct.unpack_from("<I", data, 0x38)[0]
    at = struct.unpack_from("<I", data, table + 8)[0]
    real = struct.unpack_from("<I", data, at)[0]
    struct.pack_into("<I", data, at, size_word(real))
    path = os.path.join(work, "sized.img")
    with open(path, "wb") as f:
        f.write(data)
    return path


def symbol_offset(image, name):
    """Link address (= offset in the file) of a symbol of a built image."""
    elf = built_images.elf_of(image)
    value = built_images.nm(elf).get(name) if elf else None
    if value is None:
        raise Failure(f"no symbol {name} for {image}")
    return value


def check_report(s, rep, uboot_tree, problems):
    e = s.expect

    def want(key, expected, value=None):
        got = q.hexval(rep, key) if value is None else value
        if got != expected:
            problems.append(f"{key} = {got:#010x}, expected {expected:#010x}")

    want("r0", 0)
    want("r1", e.r1)
    r2 = uboot_tree if e.r2 == "uboot" else e.r2
    want("r2", r2)
    cpsr = q.hexval(rep, "cpsr")
    want("cpsr mode", e.mode, cpsr & 0x1F)
    if e.mode == q.MODE_SVC and (cpsr & 0xC0) != e.masks:
        problems.append(f"cpsr = {cpsr:#010x}: IRQ and FIQ mask bits must be {e.masks:#x}")
    if cpsr & 0x20:
        problems.append(f"cpsr = {cpsr:#010x}: Thumb state")
    sctlr = q.hexval(rep, "sctlr")
    if sctlr & 0x5:
        name = "HSCTLR" if e.mode == q.MODE_HYP else "SCTLR"
        problems.append(f"{name} = {sctlr:#010x}: MMU (bit 0) or data cache (bit 2) still on")
    want("entry", e.entry)
    if rep.get("crc") != "ok":
        problems.append(f"kernel bytes wrong: crc={rep.get('crc')}")
    dtb = rep.get("dtb", "")
    if e.dtb is None:
        if dtb != "none":
            problems.append(f"dtb = {dtb}, expected no tree at r2")
    else:
        m = re.fullmatch(r"([0-9a-f]{8}):([0-9a-f]{8})", dtb)
        if not m or int(m.group(1), 16) != r2:
            problems.append(f"dtb = {dtb}, expected a tree at {r2:#010x}")
        elif s.r2 == OWN_TREE and int(m.group(2), 16) != s.tree_size:
            problems.append(f"dtb = {dtb}, expected totalsize {s.tree_size:#x}")


def run_uboot(s, run):
    # Stop the autoboot countdown once it runs: a key sent earlier may be read
    # (and dropped) before the console is up.
    run.wait_for(r"Hit any key to stop autoboot", "serial", 30)
    run.send("\n")
    run.wait_for(r"=> ", "serial", 30)
    run.send("printenv fdtcontroladdr\n")
    # Match the whole line: the value may still be arriving on the serial line.
    tree = int(run.wait_for(r"fdtcontroladdr=([0-9a-fA-F]+)\r?\n", "serial", 10).group(1), 16)
    run.send(f"bootz {s.image_addr:#x} - ${{fdtcontroladdr}}\n")
    run.wait_for(r"Starting kernel \.\.\.", "serial", 15)  # U-Boot accepted the image
    run.wait_exit()
    moved = re.search(r"Loading Device Tree to ([0-9a-fA-F]+)", run.text("serial"))
    return int(moved.group(1), 16) if moved else tree


def run_scenario(s, manifest):
    with q.Workdir() as work:
        run = q.Qemu(qemu_args(s, manifest, work), work, QEMU_TIMEOUT)
        run.start()
        problems = []
        try:
            if s.halt is not None:
                run.wait_for(re.escape(s.halt), "semihost")
                time.sleep(1.0)  # a halted image loops: anything after the text is a fault
                out = run.text("semihost")
                run.kill()
                if out != s.halt:
                    problems.append(f"semihosting output is {out!r}, expected exactly {s.halt!r}")
                if q.parse_report(out) is not None:
                    problems.append("the probe ran")
            else:
                uboot_tree = run_uboot(s, run) if s.boot == "uboot" else None
                status = run.wait_exit()
                out = run.text("semihost")
                rep = q.parse_report(out)
                if rep is None:
                    raise Failure("no probe report")
                check_report(s, rep, uboot_tree, problems)
                if s.check:
                    s.check(rep, problems)
                if status != 0:
                    problems.append(f"QEMU exit status {status} (probe exit code)")
                before = out[:out.index("PROBE ")]
                for note in s.loader_notes:
                    if before.count(note + "\n") != 1:
                        problems.append(f"expected the loader's '{note}' once before the report")
                    before = before.replace(note + "\n", "", 1)
                if before != s.semihost_text:
                    problems.append(f"image output before the report is {before!r}, "
                                    f"expected {s.semihost_text!r}")
        except (q.RunError, Failure, KeyError, ValueError) as e:
            problems.append(f"{type(e).__name__}: {e}")
        finally:
            run.kill()
        if problems:
            raise Failure("\n".join(problems) + "\n" + run.console())
        return run


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--target-dir")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--scenario", action="append", default=[])
    ap.add_argument("--verbose", action="store_true", help="print the console of passing runs too")
    args = ap.parse_args()
    by_name = {s.name: s for s in SCENARIOS}
    if args.list:
        print(";".join(by_name))
        return 0
    names = args.scenario or list(by_name)
    failed = 0
    try:
        manifest = load_manifest(args.target_dir)
    except Failure as e:
        print(f"FAIL: {e}")
        return 1
    for name in names:
        s = by_name[name]
        try:
            run = run_scenario(s, manifest)
            print(f"PASS {name}: {s.doc}")
            if args.verbose:
                print(run.console())
        except Failure as e:
            failed += 1
            print(f"FAIL {name}: {s.doc}\n{e}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
