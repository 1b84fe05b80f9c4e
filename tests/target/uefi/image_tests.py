#!/usr/bin/env python3
"""The boot image as a UEFI application on real firmware: EDK2 (boot manager,
shell, devices, PCI bridges, Secure Boot) and U-Boot (bootefi in SVC and HYP,
boot manager with a RAM disk). Each test boots the image around the probe
kernel through one road of uefi_run and checks what the kernel received.

  image_tests.py --list
  image_tests.py --target-dir DIR --test NAME [--verbose]
"""
import os
import random
import re
import sys
import zlib

import uefi_run as u

q = u.q
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built_images  # noqa: E402

MODE_MASK = 0x1F
SCTLR_M = 0x1
RUNTIME_VIRT_BASE = 0x20000000
STUB = "EFI stub: "
QEMU_TREE_MODEL = b"linux,dummy-virt\0"  # the tree QEMU gives both firmwares
PCI_CLASS_BRIDGE = 0x604
PCI_BUS_MASTER = 0x4
REFUSED_AT_LOAD = r'failed to load Boot\d+ "[^"]*" from [^\n]*: Access Denied'
IMAGE_AT = re.compile(r"EFI stub: DEBUG: image loaded at ([0-9a-f]+), 0x([0-9a-f]+) bytes")
BOARD_DTS = """/dts-v1/;
/memreserve/ 0x48000000 0x100000;
/memreserve/ 0x49000000 0x2000;
/ {
\t#address-cells = <2>;
\t#size-cells = <2>;
\tmodel = "vorek-dtb-file";
\tcompatible = "linux,dummy-virt";
\tmemory@40000000 { device_type = "memory"; reg = <0x0 0x40000000 0x0 0x40000000>; };
\tchosen { bootargs = "from the file"; };
};
"""


Failure, Checks = u.Failure, u.Checks


def probe_of(result):
    rep = result.probe
    if rep is None:
        raise Failure("the kernel never ran\n" + result.console)
    return rep


def hexv(rep, key):
    return int(rep[key], 16)


def stub_lines(result):
    return [line.strip()[len(STUB):] for line in result.serial.splitlines() if line.strip().startswith(STUB)]


def check_kernel_entry(c, rep, mode):
    """The UEFI road's kernel entry contract, and the kernel's bytes intact."""
    for problem in u.handoff_problems(rep, mode=mode):
        c.want(False, problem)
    c.want(hexv(rep, "r2") == int(rep.get("dtb", "0:0").split(":")[0], 16), f"r2 = {rep['r2']}, dtb = {rep.get('dtb')}")
    c.want(rep.get("crc") == "ok", f"kernel CRC {rep.get('crc')}")


def check_handoff(c, result, firmware_tree=True):
    """A tree without reservations; the firmware's unless a file was named."""
    rep = probe_of(result)
    c.want(rep.get("rsv") == "00000000", f"{rep.get('rsv')} reservations left in the tree")
    if firmware_tree:
        model = bytes.fromhex(rep.get("model", ""))
        c.want(model == QEMU_TREE_MODEL, f"model {model!r}: not the firmware's (QEMU's) tree")


def elf_symbols(image):
    return built_images.nm(built_images.elf_of(image))


def check_heap_owned(c, result, image):
    """The scratch heap (after the stack) lies inside the firmware's allocation
    for the image: in its loaded-image range and in an EfiLoaderCode region of
    the final memory map."""
    m = IMAGE_AT.search(result.serial)
    if not m:
        c.want(False, "no image address in the debug output")
        return
    base, size = int(m.group(1), 16), int(m.group(2), 16)
    sym = elf_symbols(image)
    heap = (base + sym["scratch_heap_base"], base + sym["scratch_heap_top"])
    c.want(heap[1] - heap[0] == 0x10000, f"heap {heap}")
    c.want(heap[1] <= base + size, f"heap ends at {heap[1]:#x}, the image's {size:#x} bytes at {base:#x}")
    regions = [tuple(int(v, 16) for v in r.split(":")) for r in probe_of(result).get("lcode", "").split(",") if r]
    inside = [r for r in regions if r[0] <= heap[0] and heap[1] <= r[0] + r[1] * 4096]
    c.want(inside, f"heap {heap[0]:#x}-{heap[1]:#x} in no EfiLoaderCode region of {regions}")


# ---------------------------------------------------------------- tests

def test_edk2_boot_manager(m, work):
    """EDK2's boot manager starts BOOTARM.EFI: the kernel is entered at
    kernel_base + 0x8000 with r0 = 0, r1 = ~0, r2 = the hand-off tree, in SVC
    with MMU and caches off (the firmware had them on); the firmware's tree
    with the UEFI properties in "chosen"."""
    r = u.edk2_boot(m["probe"])
    rep, c = probe_of(r), Checks()
    check_kernel_entry(c, rep, q.MODE_SVC)
    check_handoff(c, r)
    state = (r.uefi or {}).get("cpu_state", {})
    c.want(state.get("entry_sctlr", 0) & SCTLR_M, f"CPU state {state}: the firmware's MMU was on")
    c.want("bootargs" not in (r.uefi or {}), "bootargs without load options")
    c.done(r)
    return r


def test_edk2_shell_dtb_file(m, work):
    """EDK2's shell with load options and a "dtb=" file: the tree is the
    file's, "bootargs" is the command line, its reservations are gone; the
    scratch heap lies in the image's own allocation."""
    options = "console=ttyAMA0 efi=debug dtb=board.dtb"
    dtb = q.compile_dts(BOARD_DTS, os.path.join(work, "board.dtb"))
    r = u.edk2_shell(m["probe"], options, files={"board.dtb": dtb})
    rep, c = probe_of(r), Checks()
    check_kernel_entry(c, rep, q.MODE_SVC)
    check_handoff(c, r, firmware_tree=False)
    c.want("Using DTB from command line" in stub_lines(r), "the file's tree was not used")
    c.want(bytes.fromhex(rep.get("model", "")) == b"vorek-dtb-file\0", f"model {rep.get('model')}")
    c.want((r.uefi or {}).get("bootargs") == f"{u.SHELL_IMAGE_NAME} {options}", f"bootargs {r.uefi}")
    check_heap_owned(c, r, m["probe"])
    c.done(r)
    return r


def test_uboot_bootefi_svc(m, work):
    """U-Boot bootefi in SVC: entered in SVC with translation off, load options
    from bootargs; the scratch heap lies in the image's own allocation."""
    r = u.uboot_bootefi(m["probe"], bootargs="console=ttyAMA0 efi=debug")
    rep, c = probe_of(r), Checks()
    check_kernel_entry(c, rep, q.MODE_SVC)
    check_handoff(c, r)
    c.want((r.uefi or {}).get("bootargs") == "console=ttyAMA0 efi=debug", f"bootargs {r.uefi}")
    check_heap_owned(c, r, m["probe"])
    c.done(r)
    return r


def test_uboot_bootefi_hyp(m, work):
    """U-Boot bootefi under virtualization=on (HYP with translation on in the
    firmware): the kernel is entered in HYP with HYP translation off, load
    options from bootargs, and U-Boot's runtime-properties table (with
    SetVirtualAddressMap) honoured: the runtime regions carry virtual addresses."""
    r = u.uboot_bootefi(m["probe"], bootargs="root=/dev/vda quiet", hyp=True)
    rep, c = probe_of(r), Checks()
    check_kernel_entry(c, rep, q.MODE_HYP)
    check_handoff(c, r)
    c.want((r.uefi or {}).get("bootargs") == "root=/dev/vda quiet", f"bootargs {r.uefi}")
    state = (r.uefi or {}).get("cpu_state", {})
    c.want(state.get("entry_cpsr", 0) & MODE_MASK == q.MODE_HYP and state.get("entry_sctlr", 0) & SCTLR_M,
           f"CPU state {state}: U-Boot ran in HYP with translation on")
    count, first = (int(v, 16) for v in rep.get("rtva", "0:0").split(":"))
    c.want(count > 0 and first >= RUNTIME_VIRT_BASE, f"runtime regions {rep.get('rtva')}: no virtual map")
    c.done(r)
    return r


def test_edk2_failing_step(m, work):
    """A failing step on real firmware: a "dtb=" file that does not exist
    prints the error lines and the firmware gets control back; a kernel that
    does not fit its reservation is refused and the boot manager reports the
    status."""
    r = u.edk2_shell(m["probe"], "dtb=missing.dtb", until=r"Shell> ")
    c = Checks()
    lines = stub_lines(r)
    c.want(r.probe is None, "the kernel ran")
    c.want("ERROR: Failed to open file: missing.dtb" in lines, "no open error")
    c.want("ERROR: Failed to load device tree!" in lines, "no load error")
    c.done(r)
    r = u.edk2_boot(m["probe_oversize"], until=r"failed to start Boot\d+ [^\n]*: Load Error")
    c = Checks()
    c.want(r.probe is None, "the kernel ran")
    c.want(any(l.startswith("ERROR: Kernel of 0x1ffb001 bytes exceeds") for l in stub_lines(r)), "no size error")
    c.done(r)
    return r


def test_edk2_devices(m, work):
    """EDK2 with ramfb, virtio-rng and swtpm: the display record of the current
    mode, a 32-byte seed, and the TPM log table holding the firmware's log (as
    the launcher reads it after loading the image)."""
    r = u.edk2_launch(m["probe"], "", launcher=m["launch"], devices=u.Devices(ramfb=True, rng=True, tpm=True))
    rep, c = probe_of(r), Checks()
    check_kernel_entry(c, rep, q.MODE_SVC)
    uefi = r.uefi or {}
    display = uefi.get("display", {})
    c.want((display.get("type"), display.get("width"), display.get("height")) == (0x70, 800, 600),
           f"display {display}")
    c.want(display.get("base", 0) != 0 and display.get("line_length", 0) >= 800, f"display {display}")
    c.want(uefi.get("seed", {}).get("size") == 32, f"seed {uefi.get('seed')}")
    tpm, launch = uefi.get("tpm", {}), r.app("launch") or {}
    firmware_log = launch.get("tpm2" if tpm.get("format") == 2 else "tpm1", "")
    c.want(firmware_log == f"00000000:{tpm.get('log_size', 0):08x}:{tpm.get('crc', 0):08x}",
           f"TPM log table {tpm}, the firmware's log {firmware_log}")
    c.done(r)
    return r


def test_edk2_pci_dma_stop(m, work):
    """EDK2 with PCI bridges: with "efi=disable_early_pci_dma" the bridges'
    bus-master bits are clear when the kernel runs (read through ECAM);
    without it they stay as the firmware set them."""
    bridges = {}
    for options in ("console=ttyAMA0", "efi=disable_early_pci_dma"):
        r = u.edk2_shell(m["probe"], options, devices=u.Devices(pci_bridges=True))
        rep, c = probe_of(r), Checks()
        check_kernel_entry(c, rep, q.MODE_SVC)
        found = {f: cmd for f, (cls, cmd) in (r.uefi or {}).get("pci", {}).items() if cls == PCI_CLASS_BRIDGE}
        c.want(len(found) == 2, f"bridges {found}")
        c.done(r)
        bridges[options] = found
    c = Checks()
    c.want(all(cmd & PCI_BUS_MASTER for cmd in bridges["console=ttyAMA0"].values()),
           f"bridges without the option {bridges}")
    c.want(not any(cmd & PCI_BUS_MASTER for cmd in bridges["efi=disable_early_pci_dma"].values()),
           f"bridges with the option {bridges}")
    c.done(r)
    return r


def test_edk2_secure_boot(m, work):
    """EDK2 under Secure Boot: the signed image boots and ignores "dtb=" (the
    firmware's tree is used, the console says Secure Boot is on); the unsigned
    image is refused by the firmware."""
    keys = u.make_keys(work)
    vars_path = u.fresh_vars(os.path.join(work, "vars.fd"))
    u.enrol(keys, vars_path, m["enroll"])
    signed = u.sign(m["probe"], keys, os.path.join(work, "probe.signed.efi"))
    launcher = u.sign(m["launch"], keys, os.path.join(work, "launch.signed.efi"))
    dtb = q.compile_dts(BOARD_DTS, os.path.join(work, "board.dtb"))
    r = u.edk2_launch(signed, "dtb=board.dtb", launcher=launcher, files={"board.dtb": dtb}, vars_path=vars_path)
    rep, c = probe_of(r), Checks()
    check_kernel_entry(c, rep, q.MODE_SVC)
    check_handoff(c, r)
    lines = stub_lines(r)
    c.want("UEFI Secure Boot is enabled." in lines, "no Secure Boot message")
    c.want("ERROR: Ignoring DTB from command line." in lines, "dtb= not ignored")
    c.done(r)
    r = u.edk2_boot(m["probe"], vars_path=vars_path, until=REFUSED_AT_LOAD)
    c = Checks()
    c.want(r.probe is None and not stub_lines(r), "the unsigned image ran")
    c.done(r)
    return r


def test_uboot_bootmgr_ramdisk(m, work):
    """U-Boot's boot manager with a RAM disk served over LoadFile2: "chosen"
    names it and the kernel finds its bytes (CRC32 of the file)."""
    ramdisk = bytes(random.Random(5).randrange(256) for _ in range(300001))
    r = u.uboot_bootmgr(m["probe"], initrd=ramdisk, options="console=ttyAMA0")
    rep, c = probe_of(r), Checks()
    check_kernel_entry(c, rep, q.MODE_SVC)
    check_handoff(c, r)
    uefi = r.uefi or {}
    start, end = uefi.get("initrd", (0, 0))
    c.want(end - start == len(ramdisk), f"RAM disk {start:#x}-{end:#x}, expected {len(ramdisk):#x} bytes")
    c.want(uefi.get("initrd_crc") == zlib.crc32(ramdisk), f"RAM disk CRC {uefi.get('initrd_crc')}")
    c.want(uefi.get("bootargs") == "console=ttyAMA0", f"bootargs {uefi.get('bootargs')}")
    c.want("Loaded initrd from VOREK_EFI_INITRD_MEDIA_GUID device path" in stub_lines(r), "no RAM-disk message")
    c.done(r)
    return r


TESTS = {name[len("test_"):]: fn for name, fn in sorted(globals().items()) if name.startswith("test_")}


if __name__ == "__main__":
    sys.exit(u.test_main(__doc__, TESTS, lambda manifest: dict(manifest["images"], **manifest["uefi_apps"])))
