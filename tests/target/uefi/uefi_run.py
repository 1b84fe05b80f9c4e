"""Runs a UEFI application under real firmware in QEMU: EDK2 (AAVMF32) from its
boot manager, its UEFI shell or a launcher application, and U-Boot (`bootefi`
in SVC or HYP, its boot manager with a RAM disk over LoadFile2). Built on
qemu_run: every run under a timeout, in its own temporary directory, serial
console on stdout, semihosting on stderr.

One call per road; each returns a Result with the parsed probe report (when
the kernel ran), the report lines of the test applications and the whole
console text:

    r = edk2_boot(image)                         # boot manager, EFI/BOOT/BOOTARM.EFI
    r = edk2_shell(image, "nokaslr quiet")       # shell, startup.nsh: "vorek.efi nokaslr quiet"
    r = edk2_launch(image, "a b", launcher=launcher, ramdisk="initrd.img")  # also under Secure Boot
    r = uboot_bootefi(image, bootargs="a b", hyp=True)
    r = uboot_bootmgr(image, initrd="initrd.img", options="a b", files={"t.dtb": tree})
    r.probe       -> dict of the probe's fields (qemu_run.parse_report), or None
    r.uefi        -> the probe's UEFI fields decoded (qemu_run.parse_uefi_report)
    r.app("report") -> dict of the last "UEFIAPP app=report" line, or None
    r.console     -> command line, serial console and semihosting text
    handoff_problems(r.probe, mode=q.MODE_HYP) -> what breaks the kernel entry contract

Options shared by the roads: devices=Devices(ramfb=, rng=, tpm=, pci_bridges=),
files={volume path: host path or bytes} for further files on the boot volume
(a "dtb=" tree, a RAM disk), until=<regex> to end a run that does not exit
QEMU (a refused image) once the serial console shows it. A run that ends
otherwise than expected raises RunFailure with the whole console.

Secure Boot (EDK2): make_keys(dir) makes test keys and the signed lists,
enrol(keys, vars_path, enroll_app) writes db, KEK and PK into a kept VARS copy,
sign(image, keys, out) signs an image with sbsign.
"""
import dataclasses
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios"))
import qemu_run as q  # noqa: E402

EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
UBOOT_BIOS = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
QEMU_TIMEOUT = 150  # generous: CI runs many QEMUs at once
PROMPT_TIMEOUT = 60

COMMON = ["-display", "none", "-monitor", "none", "-serial", "stdio",
          "-semihosting-config", "enable=on,target=native", "-nic", "none"]
# highmem=off puts the PCI ECAM window at 0x3f000000, in reach with the MMU off.
EDK2_MACHINE = ["-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "1024"]
UBOOT_MACHINE = ["-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "1024"]
UBOOT_MACHINE_HYP = ["-M", "virt,highmem=off,virtualization=on", "-cpu", "cortex-a15", "-m", "1024"]
# U-Boot: where -device loader puts the image and the boot-option variables.
UBOOT_IMAGE_ADDR = 0x40400000
UBOOT_OPTION_ADDR = 0x40300000
UBOOT_ORDER_ADDR = 0x40300800

SHELL_IMAGE_NAME = "vorek.efi"
FAT_SIZE_KIB = 65536

RAMDISK_MEDIA_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"
# U-Boot's device path of the first virtio block device (whole disk): its root
# vendor node, then the virtio vendor node with the device number.
UBOOT_ROOT_GUID = "e61d73b9-a384-4acc-aeab-82e828f3628b"
UBOOT_VIRTIO_GUID = "63293792-adf5-9325-b99f-4e0e455c1b1e"
EFI_GLOBAL_VARIABLE = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
EFI_IMAGE_SECURITY_DATABASE = "d719b2cb-3d3a-4596-a3bc-dad00e67656f"
KEY_OWNER_GUID = "8c0f5b6a-0a2b-4d6e-9f51-564f52454b31"  # signature owner of the test keys


class RunFailure(Exception):
    pass


@dataclasses.dataclass
class Devices:
    ramfb: bool = False        # GOP (EDK2)
    rng: bool = False          # virtio-rng-pci: EFI_RNG_PROTOCOL
    tpm: bool = False          # swtpm behind a TIS device: EFI_TCG2_PROTOCOL
    pci_bridges: bool = False  # a PCIe root port and a PCI bridge with devices behind (EDK2)


@dataclasses.dataclass
class Result:
    console: str
    serial: str
    semihost: str
    status: object   # QEMU's exit status, None when the runner stopped it
    seconds: float

    @property
    def probe(self):
        return q.parse_report(self.semihost)

    @property
    def uefi(self):
        rep = self.probe
        return q.parse_uefi_report(rep) if rep else None

    def apps(self):
        return q.parse_app_lines(self.semihost)

    def app(self, name):
        lines = [a for a in self.apps() if a.get("app") == name]
        return lines[-1] if lines else None


handoff_problems = q.handoff_problems


# ---------------------------------------------------------------- volumes

def fat_image(path, files, size_kib=FAT_SIZE_KIB):
    """A FAT disk image (no partition table) holding files: volume path
    ('EFI/BOOT/BOOTARM.EFI') -> host path or bytes."""
    subprocess.run(["mkfs.vfat", "-C", path, str(size_kib)], check=True, capture_output=True)
    dirs = set()
    for name in files:
        parts = name.strip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            dirs.add("/".join(parts[:i]))
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    for d in sorted(dirs, key=len):
        subprocess.run(["mmd", "-i", path, "::" + d], check=True, capture_output=True, env=env)
    work = os.path.dirname(path)
    for i, (name, src) in enumerate(files.items()):
        if isinstance(src, (bytes, bytearray)):
            tmp = os.path.join(work, f"file{i}.bin")
            with open(tmp, "wb") as f:
                f.write(src)
            src = tmp
        subprocess.run(["mcopy", "-i", path, src, "::" + name.strip("/")], check=True,
                       capture_output=True, env=env)
    return path


# ---------------------------------------------------------------- devices

class Swtpm:
    """A TPM 2.0 emulator for one run, in the run's directory; stopped by its
    process handle."""

    def __init__(self, work):
        self.dir = os.path.join(os.path.abspath(work), "tpm")
        self.sock = os.path.join(self.dir, "sock")
        self.proc = None

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        self.proc = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.dir}",
             "--ctrl", f"type=unixio,path={self.sock}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.sock):
            if self.proc.poll() is not None:
                raise RunFailure("swtpm ended: " + self.proc.stderr.read().decode(errors="replace"))
            if time.monotonic() > deadline:
                raise RunFailure("swtpm socket did not appear")
            time.sleep(0.05)

    def args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.sock}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def device_args(devices):
    args = []
    if devices.ramfb:
        args += ["-device", "ramfb"]
    if devices.rng:
        args += ["-device", "virtio-rng-pci"]
    if devices.pci_bridges:
        args += ["-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=2",
                 "-device", "virtio-rng-pci,bus=rp1",
                 "-device", "pci-bridge,id=br1,chassis_nr=2,bus=pcie.0,addr=3",
                 "-device", "bochs-display,bus=br1,addr=2,romfile="]
    return args


# ---------------------------------------------------------------- running

def _run(args, work, devices, drive, driver):
    """Starts QEMU (and swtpm when asked), lets driver(run) work it, returns a
    Result; on any failure raises RunFailure with the whole console."""
    devices = devices or Devices()
    started = time.monotonic()
    tpm = Swtpm(work) if devices.tpm else None
    run = None
    try:
        if tpm:
            tpm.start()
        full = args + COMMON + device_args(devices) + (tpm.args() if tpm else []) + drive
        run = q.Qemu(full, work, QEMU_TIMEOUT)
        run.start()
        status = driver(run)
        return Result(run.console(), run.text("serial"), run.text("semihost"), status,
                      time.monotonic() - started)
    except (q.RunError, OSError, subprocess.CalledProcessError) as e:
        raise RunFailure(f"{type(e).__name__}: {e}\n" + (run.console() if run else ""))
    finally:
        if run:
            run.kill()
        if tpm:
            tpm.stop()


# EDK2's boot manager has tried every option and waits for a key.
EDK2_DEAD_END = r"No bootable option or device was found"


def _finish(run, until):
    """Waits for QEMU's exit, or for `until` on the serial console (then stops
    it); fails at once when EDK2 finds nothing it may boot."""
    end = EDK2_DEAD_END if until is None else f"{until}|{EDK2_DEAD_END}"
    try:
        m = run.wait_for(end, "serial")
    except q.RunError:
        if until is not None or run.proc.poll() is None:
            raise
        return run.wait_exit()  # QEMU exited: the application ended the run
    if re.fullmatch(EDK2_DEAD_END, m.group(0)):
        raise q.RunError("EDK2 found nothing it could boot")
    time.sleep(0.5)  # let the rest of the line arrive
    run.kill()
    return None


def _edk2_args(work, vars_path):
    vars_file = vars_path or os.path.join(work, "vars.fd")
    if not vars_path:
        shutil.copyfile(EDK2_VARS, vars_file)  # a stale VARS file changes the boot
    return EDK2_MACHINE + [
        "-drive", f"if=pflash,format=raw,readonly=on,file={EDK2_CODE}",
        "-drive", f"if=pflash,format=raw,file={os.path.abspath(vars_file)}",
        "-boot", "menu=on,splash-time=0"]


def _edk2_disk(work, files):
    disk = fat_image(os.path.join(work, "boot.img"), files)
    # Slot 6: slots 2 and 3 stay free for the bridges.
    return ["-drive", f"file={disk},format=raw,if=none,id=bootdisk",
            "-device", "virtio-blk-pci,drive=bootdisk,addr=6"]


def edk2_boot(image, *, files=None, devices=None, vars_path=None, until=None):
    """EDK2's boot manager starts `image` as EFI/BOOT/BOOTARM.EFI (no load options)."""
    with q.Workdir() as work:
        vol = dict(files or {})
        vol["EFI/BOOT/BOOTARM.EFI"] = image
        return _run(_edk2_args(work, vars_path), work, devices, _edk2_disk(work, vol),
                    lambda run: _finish(run, until))


def edk2_shell(image, options="", *, files=None, devices=None, vars_path=None, until=None):
    """EDK2's UEFI shell runs startup.nsh: `image` as \\vorek.efi with `options`;
    the load options are the whole line, "vorek.efi <options>"."""
    line = SHELL_IMAGE_NAME + (" " + options if options else "")
    with q.Workdir() as work:
        vol = dict(files or {})
        vol[SHELL_IMAGE_NAME] = image
        vol["startup.nsh"] = f"fs0:\r\n{line}\r\n".encode()

        def drive(run):
            # Any key but ESC at the countdown runs startup.nsh at once.
            countdown = "or any other key to continue"
            m = run.wait_for(countdown + "|" + EDK2_DEAD_END + (f"|{until}" if until else ""), "serial")
            if until and re.fullmatch(until, m.group(0)):
                return _finish(run, until)  # refused before the shell ran
            if m.group(0) != countdown:
                raise q.RunError("EDK2 did not start the shell")
            run.send(" ")
            return _finish(run, until)
        return _run(_edk2_args(work, vars_path), work, devices, _edk2_disk(work, vol), drive)


def edk2_launch(image, options="", *, launcher, ramdisk=None, files=None, devices=None, vars_path=None,
                until=None):
    """The launcher application (as BOOTARM.EFI) loads `image` (\\vorek.efi) and
    starts it with `options` as its load options (none when empty): the road
    under Secure Boot, where the shell is refused. With `ramdisk` (host path or
    bytes) the launcher first offers it over LoadFile2 on the RAM-disk media path."""
    with q.Workdir() as work:
        vol = dict(files or {})
        vol["EFI/BOOT/BOOTARM.EFI"] = launcher
        vol[SHELL_IMAGE_NAME] = image
        text = "\\" + SHELL_IMAGE_NAME + (" " + options if options else "") + "\n"
        if ramdisk is not None:
            vol["ramdisk.img"] = ramdisk
            text += "\\ramdisk.img\n"
        vol["launch.txt"] = text.encode()
        return _run(_edk2_args(work, vars_path), work, devices, _edk2_disk(work, vol),
                    lambda run: _finish(run, until))


# ---------------------------------------------------------------- U-Boot

def _uboot_prompt(run):
    # Stop the autoboot countdown once it runs: a key sent earlier is lost.
    run.wait_for(r"Hit any key to stop autoboot", "serial", PROMPT_TIMEOUT)
    run.send("\n")
    run.wait_for(r"=> ", "serial", PROMPT_TIMEOUT)


def _uboot_command(run, command, wait=True):
    """Types one command; waits for the next prompt unless told not to. (U-Boot's
    UEFI set-up reads the terminal, so nothing may be typed ahead.)"""
    before = run.text("serial").count("=> ")
    run.send(command + "\n")
    if wait:
        deadline = time.monotonic() + PROMPT_TIMEOUT
        while run.text("serial").count("=> ") <= before:
            if time.monotonic() > deadline:
                raise q.RunError(f"no prompt after {command!r}")
            if run.proc.poll() is not None:
                raise q.RunError(f"QEMU ended after {command!r}")
            time.sleep(0.05)


def _uboot_init(run, devices):
    if devices and devices.rng:
        _uboot_command(run, "pci enum")
        _uboot_command(run, "virtio scan")


def uboot_bootefi(image, *, bootargs=None, hyp=False, devices=None, until=None):
    """U-Boot's `bootefi <addr>:<size> ${fdtcontroladdr}` with the image put in
    RAM; `bootargs` become the load options. hyp: -M virt,virtualization=on."""
    size = os.path.getsize(image)
    with q.Workdir() as work:
        def drive(run):
            _uboot_prompt(run)
            _uboot_init(run, devices)
            if bootargs is not None:
                _uboot_command(run, f"setenv bootargs {bootargs}")
            _uboot_command(run, f"bootefi {UBOOT_IMAGE_ADDR:#x}:{size:#x} ${{fdtcontroladdr}}", wait=False)
            return _finish(run, until)
        args = (UBOOT_MACHINE_HYP if hyp else UBOOT_MACHINE) + [
            "-bios", UBOOT_BIOS,
            "-device", f"loader,file={os.path.abspath(image)},addr={UBOOT_IMAGE_ADDR:#x},force-raw=on"]
        return _run(args, work, devices, [], drive)


def _dp_node(kind, sub, body):
    return bytes([kind, sub]) + struct.pack("<H", 4 + len(body)) + body


def _dp_file(path):
    return _dp_node(4, 4, (path + "\0").encode("utf-16-le"))


DP_END_INSTANCE = bytes([0x7F, 0x01, 4, 0])
DP_END = bytes([0x7F, 0xFF, 4, 0])
LOAD_OPTION_ACTIVE = 1


def uboot_disk_path(devnum=0):
    return (_dp_node(1, 4, uuid.UUID(UBOOT_ROOT_GUID).bytes_le)
            + _dp_node(1, 4, uuid.UUID(UBOOT_VIRTIO_GUID).bytes_le + bytes([devnum])))


def load_option(description, paths, optional_data=b""):
    """EFI_LOAD_OPTION: attributes, file-path list (instances joined by end-instance nodes)."""
    path_list = DP_END_INSTANCE.join(paths) + DP_END
    return (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(path_list))
            + (description + "\0").encode("utf-16-le") + path_list + optional_data)


def uboot_bootmgr(image, *, initrd=None, options=None, files=None, devices=None, until=None):
    """U-Boot's boot manager starts `image` from a virtio FAT disk through
    Boot0001, whose second file-path instance (RAM-disk media node, then the
    file) makes U-Boot offer `initrd` over LoadFile2; `options` become the load
    options (the option's optional data, UTF-16 with NUL). The road for files
    the image reads from its volume: `bootefi <addr>` gives it a memory-mapped
    device handle without a file system."""
    with q.Workdir() as work:
        vol = dict(files or {})
        vol["vorek.efi"] = image
        disk_path = uboot_disk_path()
        paths = [disk_path + _dp_file("\\vorek.efi")]
        if initrd is not None:
            vol["initrd.img"] = initrd
            paths.append(_dp_node(4, 3, uuid.UUID(RAMDISK_MEDIA_GUID).bytes_le) + disk_path
                         + _dp_file("\\initrd.img"))
        data = (options + "\0").encode("utf-16-le") if options is not None else b""
        option = os.path.join(work, "boot0001.bin")
        with open(option, "wb") as f:
            f.write(load_option("vorek", paths, data))
        order = os.path.join(work, "bootorder.bin")
        with open(order, "wb") as f:
            f.write(struct.pack("<H", 1))
        disk = fat_image(os.path.join(work, "boot.img"), vol)

        def drive(run):
            _uboot_prompt(run)
            _uboot_init(run, devices)
            _uboot_command(run, "virtio scan")
            _uboot_command(run, f"setenv -e -nv -bs -rt -i {UBOOT_OPTION_ADDR:#x}:"
                                f"{os.path.getsize(option):#x} Boot0001")
            _uboot_command(run, f"setenv -e -nv -bs -rt -i {UBOOT_ORDER_ADDR:#x}:2 BootOrder")
            _uboot_command(run, "bootefi bootmgr ${fdtcontroladdr}", wait=False)
            return _finish(run, until)
        args = UBOOT_MACHINE + [
            "-bios", UBOOT_BIOS,
            "-device", f"loader,file={option},addr={UBOOT_OPTION_ADDR:#x},force-raw=on",
            "-device", f"loader,file={order},addr={UBOOT_ORDER_ADDR:#x},force-raw=on"]
        return _run(args, work, devices, ["-drive", f"file={disk},format=raw,if=virtio"], drive)


# ---------------------------------------------------------------- Secure Boot

@dataclasses.dataclass
class Keys:
    dir: str
    db_key: str
    db_crt: str
    auth: dict  # "PK" / "KEK" / "db" -> signed list file


def _openssl_cert(d, name):
    key, crt = os.path.join(d, f"{name}.key"), os.path.join(d, f"{name}.crt")
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
                    "-days", "3650", "-subj", f"/CN=Vorek test {name}/", "-keyout", key, "-out", crt],
                   check=True, capture_output=True)
    return key, crt


def make_keys(d):
    """Test keys PK, KEK and db, each as an EFI signature list signed for
    enrolment: PK and KEK by PK, db by KEK."""
    certs = {n: _openssl_cert(d, n) for n in ("PK", "KEK", "db")}
    auth = {}
    for name, signer in (("PK", "PK"), ("KEK", "PK"), ("db", "KEK")):
        esl = os.path.join(d, f"{name}.esl")
        subprocess.run(["cert-to-efi-sig-list", "-g", KEY_OWNER_GUID, certs[name][1], esl],
                       check=True, capture_output=True)
        out = os.path.join(d, f"{name}.auth")
        key, crt = certs[signer]
        subprocess.run(["sign-efi-sig-list", "-g", KEY_OWNER_GUID, "-k", key, "-c", crt, name, esl, out],
                       check=True, capture_output=True)
        auth[name] = out
    return Keys(d, certs["db"][0], certs["db"][1], auth)


def sign(image, keys, out):
    subprocess.run(["sbsign", "--key", keys.db_key, "--cert", keys.db_crt, "--output", out, image],
                   check=True, capture_output=True)
    return out


def fresh_vars(path):
    shutil.copyfile(EDK2_VARS, path)
    return path


def enrol(keys, vars_path, enroll_app):
    """Runs the enrolment application on the kept VARS copy: db, KEK, then PK."""
    files = {f"{name}.auth": path for name, path in keys.auth.items()}
    return edk2_boot(enroll_app, files=files, vars_path=vars_path)
