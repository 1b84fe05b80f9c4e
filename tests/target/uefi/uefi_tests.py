#!/usr/bin/env python3
"""The UEFI harness proven on real firmware with the test applications: each
test boots EDK2 or U-Boot through one road of uefi_run and checks what the
report application (or the enrolment tool, or the launcher) found.

  uefi_tests.py --list
  uefi_tests.py --target-dir DIR --test NAME [--verbose]
"""
import argparse
import json
import os
import random
import sys
import zlib

import uefi_run as u

q = u.q

MODE_MASK = 0x1F
REFUSED_AT_LOAD = r'failed to load Boot\d+ "[^"]*" from [^\n]*: Access Denied'
SHELL_REFUSED = r'failed to start Boot\d+ "EFI Internal Shell" from [^\n]*: Security Violation'
SCTLR_M = 0x1


class Failure(Exception):
    pass


class Checks:
    """Collects problems; fails with the console of the run they came from."""

    def __init__(self):
        self.problems = []

    def want(self, cond, text):
        if not cond:
            self.problems.append(text)

    def done(self, result):
        if self.problems:
            raise Failure("\n".join(self.problems) + "\n" + result.console)


def report_of(result, name="report"):
    rep = result.app(name)
    if rep is None:
        raise Failure(f"no '{name}' report line\n" + result.console)
    return rep


def hexv(rep, key):
    return int(rep[key], 16)


def check_entry(c, rep, mode):
    cpsr, sctlr = hexv(rep, "cpsr"), hexv(rep, "sctlr")
    c.want(cpsr & MODE_MASK == mode, f"cpsr = {cpsr:#x}, expected mode {mode:#x}")
    c.want(sctlr & SCTLR_M, f"(H)SCTLR = {sctlr:#x}: the firmware runs with its MMU on")


def check_options(c, rep, text):
    """Load options as UTF-16 with the NUL counted; None: no load options."""
    if text is None:
        c.want(hexv(rep, "optsize") == 0, f"optsize = {rep['optsize']}, expected none")
        return
    want = (text + "\0").encode("utf-16-le")
    c.want(hexv(rep, "optsize") == len(want), f"optsize = {rep['optsize']}, expected {len(want):#x}")
    c.want(bytes.fromhex(rep["opts"]) == want, f"load options {q.utf16_options(rep['opts'])!r}, expected {text!r}")


def check_exit(c, result):
    c.want(result.status == 0, f"QEMU exit status {result.status}, expected 0 from the application")


# ---------------------------------------------------------------- tests

def test_edk2_boot_manager(m, work):
    """EDK2's boot manager runs EFI/BOOT/BOOTARM.EFI with no load options, in
    SVC with the MMU on; setup mode; the firmware's tree is published."""
    r = u.edk2_boot(m["report"])
    rep, c = report_of(r), Checks()
    check_entry(c, rep, q.MODE_SVC)
    check_options(c, rep, None)
    c.want(rep["sb"] == "00" and rep["setup"] == "01", f"sb={rep['sb']} setup={rep['setup']}: setup mode")
    c.want(rep["fdt"] != "none", "no device-tree configuration table")
    c.want(rep["fs"] == "00000001", "no file system on the image's device handle")
    c.want("\\EFI\\BOOT\\BOOTARM.EFI" in q.utf16_options(rep["filepath"][8:-8]),
           f"file path {rep['filepath']}")
    check_exit(c, r)
    c.done(r)
    return r


def test_edk2_shell(m, work):
    """The shell's startup.nsh passes its whole command line, image name included."""
    options = "nokaslr quiet dtb=sub\\tree.dtb efi=debug,nochunk"
    r = u.edk2_shell(m["report"], options)
    rep, c = report_of(r), Checks()
    check_entry(c, rep, q.MODE_SVC)
    check_options(c, rep, f"{u.SHELL_IMAGE_NAME} {options}")
    check_exit(c, r)
    c.done(r)
    return r


def test_edk2_devices(m, work):
    """ramfb gives a GOP, virtio-rng an RNG protocol, swtpm a TCG2 protocol with
    event logs in both formats; the bridges' devices get PCI I/O protocols."""
    r = u.edk2_boot(m["report"], devices=u.Devices(ramfb=True, rng=True, tpm=True, pci_bridges=True))
    rep, c = report_of(r), Checks()
    c.want(hexv(rep, "gop") >= 1, f"gop = {rep['gop']}")
    c.want(hexv(rep, "rng") >= 1, f"rng = {rep['rng']}")
    c.want(hexv(rep, "tcg2") == 1, "no EFI_TCG2_PROTOCOL")
    for fmt in ("tpm1", "tpm2"):
        status, size, _ = rep.get(fmt, "ffffffff:0:0").split(":")[:3]
        c.want(int(status, 16) == 0 and int(size, 16) > 0, f"{fmt} = {rep.get(fmt)}: expected a log")
    # Host bridge, root port, bridge, disk, RNG behind the port, display behind the bridge, ramfb none.
    c.want(hexv(rep, "pciio") >= 6, f"pciio = {rep['pciio']}: the devices behind the bridges are missing")
    check_exit(c, r)
    c.done(r)
    return r


def test_edk2_secure_boot(m, work):
    """Keys enrolled by our tool (db, KEK, PK) turn Secure Boot on; a signed
    image runs, an unsigned one is refused; the signed launcher passes load
    options to a signed image."""
    keys = u.make_keys(work)
    vars_path = u.fresh_vars(os.path.join(work, "vars.fd"))
    r = u.enrol(keys, vars_path, m["enroll"])
    rep, c = report_of(r, "enroll"), Checks()
    for var in ("db", "KEK", "PK"):
        c.want(rep.get(var) == "00000000", f"{var} enrolment: {rep.get(var)}")
    check_exit(c, r)
    c.done(r)

    signed = u.sign(m["report"], keys, os.path.join(work, "report.signed.efi"))
    r = u.edk2_boot(signed, vars_path=vars_path)
    rep, c = report_of(r), Checks()
    c.want(rep["sb"] == "01" and rep["setup"] == "00", f"sb={rep['sb']} setup={rep['setup']}: user mode")
    check_exit(c, r)
    c.done(r)

    r = u.edk2_boot(m["report"], vars_path=vars_path, until=REFUSED_AT_LOAD)
    c = Checks()
    c.want(r.app("report") is None, "the unsigned image ran")
    c.done(r)

    # The shell itself is refused (at its start), so startup.nsh never runs.
    r = u.edk2_shell(signed, "a", vars_path=vars_path, until=SHELL_REFUSED)
    c = Checks()
    c.want(r.app("report") is None, "the shell ran the image")
    c.done(r)

    launcher = u.sign(m["launch"], keys, os.path.join(work, "launch.signed.efi"))
    r = u.edk2_launch(signed, "console=ttyAMA0 quiet", launcher=launcher, vars_path=vars_path)
    rep, c = report_of(r), Checks()
    launch = report_of(r, "launch")
    c.want(launch.get("load") == "00000000", f"LoadImage: {launch.get('load')}")
    check_options(c, rep, "console=ttyAMA0 quiet")
    c.want(rep["sb"] == "01", "Secure Boot off under the launcher")
    check_exit(c, r)
    c.done(r)
    return r


def test_edk2_launch_ramdisk(m, work):
    """The launcher offers a RAM disk over LoadFile2 on EDK2 and passes load
    options; the event log it reads after LoadImage is the one the started
    image finds."""
    ramdisk = bytes(random.Random(11).randrange(256) for _ in range(200003))
    r = u.edk2_launch(m["report"], "initrd-test", launcher=m["launch"], ramdisk=ramdisk,
                      devices=u.Devices(tpm=True))
    rep, c = report_of(r), Checks()
    launch = report_of(r, "launch")
    c.want(launch.get("ramdisk") == f"00000000:{len(ramdisk):08x}", f"ramdisk = {launch.get('ramdisk')}")
    status, size, crc = (int(v, 16) for v in rep["lf2"].split(":"))
    c.want((status, size, crc) == (0, len(ramdisk), zlib.crc32(ramdisk)),
           f"lf2 = {rep['lf2']}, expected size {len(ramdisk):#x} and CRC32 {zlib.crc32(ramdisk):#010x}")
    check_options(c, rep, "initrd-test")
    for fmt in ("tpm1", "tpm2"):
        c.want(fmt in launch and launch.get(fmt) == rep.get(fmt),
               f"{fmt}: launcher {launch.get(fmt)}, image {rep.get(fmt)}")
    check_exit(c, r)
    c.done(r)
    return r


def uboot_bootefi(m, hyp):
    devices = u.Devices(rng=True, tpm=True) if hyp else None
    r = u.uboot_bootefi(m["report"], bootargs="a b", hyp=hyp, devices=devices)
    rep, c = report_of(r), Checks()
    check_entry(c, rep, q.MODE_HYP if hyp else q.MODE_SVC)
    check_options(c, rep, "a b")
    c.want(rep["fdt"] != "none", "no device-tree configuration table")
    if devices:
        c.want(hexv(rep, "rng") >= 1, f"rng = {rep['rng']}")
        c.want(hexv(rep, "tcg2") == 1, "no EFI_TCG2_PROTOCOL")
        status, size = rep.get("tpm2", "ffffffff:0").split(":")[:2]
        c.want(int(status, 16) == 0 and int(size, 16) > 0, f"tpm2 = {rep.get('tpm2')}: expected a log")
    check_exit(c, r)
    c.done(r)
    return r


def test_uboot_bootefi_svc(m, work):
    """U-Boot bootefi in SVC: `bootargs` arrive as the load options."""
    return uboot_bootefi(m, hyp=False)


def test_uboot_bootefi_hyp(m, work):
    """U-Boot bootefi under virtualization=on: HYP with HSCTLR.M set; with
    virtio-rng and swtpm the RNG and TCG2 protocols are found."""
    return uboot_bootefi(m, hyp=True)


def test_uboot_bootmgr_ramdisk(m, work):
    """U-Boot's boot manager: Boot0001 with the RAM-disk media instance offers
    LoadFile2 on that path; the bytes read are the file's; the optional data
    are the load options."""
    ramdisk = bytes(random.Random(7).randrange(256) for _ in range(300001))
    r = u.uboot_bootmgr(m["report"], initrd=ramdisk, options="root=/dev/ram0")
    rep, c = report_of(r), Checks()
    status, size, crc = (int(v, 16) for v in rep["lf2"].split(":"))
    c.want(status == 0, f"LoadFile2 status {status:#x}")
    c.want(size == len(ramdisk), f"RAM disk size {size:#x}, expected {len(ramdisk):#x}")
    c.want(crc == zlib.crc32(ramdisk), f"RAM disk CRC32 {crc:#010x}, expected {zlib.crc32(ramdisk):#010x}")
    check_options(c, rep, "root=/dev/ram0")
    c.want(rep["fs"] == "00000001", "no file system on the image's device handle")
    check_exit(c, r)
    c.done(r)
    return r


TESTS = {name[len("test_"):]: fn for name, fn in sorted(globals().items()) if name.startswith("test_")}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--target-dir")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--test", action="append", default=[])
    ap.add_argument("--verbose", action="store_true", help="print the console of passing runs too")
    args = ap.parse_args()
    if args.list:
        print(";".join(TESTS))
        return 0
    with open(os.path.join(args.target_dir, "target_tests.json")) as f:
        apps = json.load(f)["uefi_apps"]
    for path in apps.values():
        if not os.path.isfile(path):
            print(f"FAIL: test application not built: {path}")
            return 1
    failed = 0
    for name in args.test or list(TESTS):
        fn = TESTS[name]
        try:
            with q.Workdir() as work:
                r = fn(apps, work)
            print(f"PASS {name} ({r.seconds:.1f} s for the last run): {' '.join(fn.__doc__.split())}")
            if args.verbose:
                print(r.console)
        except (Failure, u.RunFailure) as e:
            failed += 1
            print(f"FAIL {name}: {' '.join(fn.__doc__.split())}\n{e}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
