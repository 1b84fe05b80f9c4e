"""Runs qemu-system-arm for the target scenarios: each run under `timeout`,
in its own temporary directory, with the serial console on stdout and the
semihosting output on stderr, both captured; helpers for the test loader's
parameter block, device trees and the probe's report line."""
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

QEMU = os.environ.get("VOREK_QEMU", "qemu-system-arm")

LOADER_MAGIC = 0x504C5456  # 'VTLP'
MODE_USR, MODE_FIQ, MODE_SVC, MODE_HYP, MODE_SYS = 0x10, 0x11, 0x13, 0x1A, 0x1F
MODE_AS_RESET = 0
PROBE_LINE = re.compile(r"^PROBE (.*) END$", re.M)


class RunError(Exception):
    pass


class Qemu:
    """One QEMU process. Output is collected by two reader threads."""

    def __init__(self, args, workdir, timeout):
        self.args = [QEMU] + list(args)
        self.workdir = workdir
        self.timeout = timeout
        self._out = {"serial": bytearray(), "semihost": bytearray()}
        self._cond = threading.Condition()
        self._threads = []
        self.proc = None
        self.returncode = None
        self.killed = False

    def start(self):
        cmd = ["timeout", "-k", "3", str(self.timeout)] + self.args
        # Own process group: kill() ends `timeout` and QEMU together.
        self.proc = subprocess.Popen(cmd, cwd=self.workdir, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        for stream, key in ((self.proc.stdout, "serial"), (self.proc.stderr, "semihost")):
            t = threading.Thread(target=self._reader, args=(stream, key), daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def _reader(self, stream, key):
        while True:
            chunk = stream.read1(4096)
            if not chunk:
                break
            with self._cond:
                self._out[key] += chunk
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def text(self, key):
        with self._cond:
            return self._out[key].decode(errors="replace")

    def console(self):
        return ("$ " + " ".join(self.args) + "\n--- serial console ---\n" + self.text("serial")
                + "\n--- semihosting / stderr ---\n" + self.text("semihost")
                + ("\n--- stopped by the runner ---\n" if self.killed else
                   f"\n--- exit status: {self.proc.poll() if self.proc else None} ---\n"))

    def wait_for(self, pattern, key="semihost", timeout=None):
        """Waits until `pattern` (regex) appears in one output; returns the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + (timeout if timeout is not None else self.timeout)
        with self._cond:
            while True:
                m = rx.search(self._out[key].decode(errors="replace"))
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RunError(f"timed out waiting for {pattern!r} on {key}")
                if self.proc.poll() is not None and not any(t.is_alive() for t in self._threads):
                    raise RunError(f"QEMU ended (status {self.proc.returncode}) before {pattern!r} on {key}")
                self._cond.wait(min(left, 0.2))

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def wait_exit(self, timeout=None):
        try:
            self.returncode = self.proc.wait(timeout if timeout is not None else self.timeout + 5)
        except subprocess.TimeoutExpired:
            self.kill()
            raise RunError("QEMU did not exit")
        for t in self._threads:
            t.join(2)
        if self.returncode == 124:
            raise RunError(f"QEMU killed by timeout after {self.timeout} s")
        return self.returncode

    def kill(self):
        if self.proc and self.proc.poll() is None:
            # `timeout` passes SIGTERM on to QEMU and reaps it; SIGKILL the group if stuck.
            self.killed = True
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        for t in self._threads:
            t.join(2)


class Workdir:
    """A fresh temporary directory per run, removed unless VOREK_KEEP_RUNS is set."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="vorek-qemu-")
        return self.path

    def __exit__(self, *exc):
        if not os.environ.get("VOREK_KEEP_RUNS"):
            shutil.rmtree(self.path, ignore_errors=True)


VECTORS_VBAR, VECTORS_AT_ZERO, VECTORS_NONE = 0, 1, 2


def loader_params(entry, r0=0, r1=0, r2=0, mode=MODE_AS_RESET, psr_bits=0,
                  tree_src=0, tree_dst=0, vectors=VECTORS_VBAR, r9=0):
    """The test loader's parameter block (see loader.S)."""
    return struct.pack("<11I", LOADER_MAGIC, entry, r0, r1, r2, mode, psr_bits,
                       tree_src, tree_dst, vectors, r9)


def write_loader(loader_bin, params, path):
    """Loader binary with its parameter block appended."""
    with open(loader_bin, "rb") as f:
        body = f.read()
    if len(body) % 16:
        raise RunError("loader binary is not 16-byte aligned")
    with open(path, "wb") as f:
        f.write(body + params)
    return path


def compile_dts(source, path):
    dts = path + ".dts"
    with open(dts, "w") as f:
        f.write(source)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", path, dts], check=True)
    return path


def parse_report(text):
    """The probe's last report as a dict of field -> string, or None."""
    lines = PROBE_LINE.findall(text)
    if not lines:
        return None
    fields = {}
    for item in lines[-1].split():
        key, sep, value = item.partition("=")
        fields[key] = value if sep else ""
    return fields


def hexval(report, key):
    return int(report[key], 16)


APP_LINE = re.compile(r"^UEFIAPP (.*) END$", re.M)


def parse_app_lines(text):
    """Every report line of the test UEFI applications, in order, as dicts."""
    out = []
    for line in APP_LINE.findall(text):
        fields = {}
        for item in line.split():
            key, _, value = item.partition("=")
            fields[key] = value
        out.append(fields)
    return out


def utf16_options(hex_bytes):
    """Load options as text: UTF-16 bytes (hex), the terminating NUL dropped."""
    text = bytes.fromhex(hex_bytes).decode("utf-16-le", errors="replace")
    return text[:-1] if text.endswith("\0") else text


def _u(data, off, n):
    return int.from_bytes(data[off:off + n], "little")


def parse_display(data):
    """The display-information record (64 bytes) by field."""
    names = ("red_size", "red_pos", "green_size", "green_pos", "blue_size", "blue_pos",
             "rsvd_size", "rsvd_pos")
    d = {"type": data[0x0F], "width": _u(data, 0x12, 2), "height": _u(data, 0x14, 2),
         "bpp": _u(data, 0x16, 2), "base": _u(data, 0x18, 4) | (_u(data, 0x3A, 4) << 32),
         "size": _u(data, 0x1C, 4), "line_length": _u(data, 0x24, 2),
         "field_32": _u(data, 0x32, 2), "capabilities": _u(data, 0x36, 4)}
    d.update({n: data[0x26 + i] for i, n in enumerate(names)})
    return d


def parse_uefi_report(rep):
    """The probe's UEFI hand-off and PCI fields, decoded; None when it reported
    none of them. Keys are present only when the probe reported them."""
    if "uefi_st" not in rep:
        out = {}
    else:
        out = {"system_table": int(rep["uefi_st"], 16), "st_sig": rep.get("st_sig")}
    if "bootargs" in rep:
        raw = bytes.fromhex(rep["bootargs"])
        out["bootargs"] = raw[:-1].decode(errors="replace") if raw.endswith(b"\0") else raw.decode(errors="replace")
    if "initrd" in rep:
        start, end = rep["initrd"].split(":")
        out["initrd"] = (int(start, 16), int(end, 16))
        out["initrd_crc"] = rep["initrd_crc"] if rep["initrd_crc"] == "far" else int(rep["initrd_crc"], 16)
    if "mmap" in rep:
        start, size, desc_size, desc_ver = (int(v, 16) for v in rep["mmap"].split(":"))
        out["mmap"] = {"start": start, "size": size, "desc_size": desc_size, "desc_ver": desc_ver,
                       "count": int(rep["mmap_n"], 16), "sorted": rep["mmap_sorted"] == "00000001",
                       "check": rep["mmap_check"]}
        if "kregion" in rep:
            start, pages, kind = (int(v, 16) for v in rep["kregion"].split(":"))
            out["mmap"]["kernel_region"] = {"start": start, "pages": pages, "type": kind}
    if "tables" in rep:
        out["tables"] = int(rep["tables"], 16)
        out["table_guids"] = [int(g, 16) for g in rep["guids"].split(",") if g]
    if "cpu_state" in rep:
        raw = bytes.fromhex(rep["cpu_state"])
        out["cpu_state"] = dict(zip(("entry_cpsr", "entry_sctlr", "exit_cpsr", "exit_sctlr"),
                                    struct.unpack("<4I", raw)))
    if "display" in rep:
        out["display"] = parse_display(bytes.fromhex(rep["display"]))
    if "seed" in rep:
        size, crc = rep["seed"].split(":")
        out["seed"] = {"size": int(size, 16), "crc": int(crc, 16)}
    if "tpm" in rep:
        size, final, fmt, crc = (int(v, 16) for v in rep["tpm"].split(":"))
        out["tpm"] = {"log_size": size, "final_size": final, "format": fmt, "crc": crc}
    if "memres" in rep:
        out["memreserve"] = bytes.fromhex(rep["memres"])
    if "fwfdt" in rep:
        out["firmware_tree"] = int(rep["fwfdt"], 16)
    if "pci" in rep:
        out["pci"] = parse_pci(rep["pci"])
    return out if out else None


def parse_pci(value):
    """pci=bb:dd.f:class:command,... -> {"bb:dd.f": (class, command)} (hex, 2-digit bus and device)."""
    found = {}
    if value in ("none", "far"):
        return found
    for item in value.split(","):
        bus, dev_fn, cls, command = item.split(":")
        dev, fn = dev_fn.split(".")
        found[f"{int(bus, 16):02x}:{int(dev, 16):02x}.{int(fn, 16)}"] = (int(cls, 16), int(command, 16))
    return found


KERNEL_OFFSET = 0x8000
KERNEL_ALIGN = 0x200000
EFI_LOADER_DATA = 2
SCTLR_M, SCTLR_C = 0x1, 0x4


def handoff_problems(rep, mode=MODE_SVC, r1=0xFFFFFFFF):
    """What breaks the kernel entry contract of the UEFI road in a probe report:
    r0 = 0, r1, r2 = the tree, `mode`, MMU and data cache off, the kernel at a
    2 MiB boundary + 0x8000 inside EfiLoaderData of a well-formed memory map,
    a system table with a valid signature and an empty memory-reservation table."""
    problems = []
    uefi = parse_uefi_report(rep) or {}
    for key, value in (("r0", 0), ("r1", r1)):
        if hexval(rep, key) != value:
            problems.append(f"{key} = {rep[key]}, expected {value:#010x}")
    if rep.get("dtb", "none") == "none":
        problems.append(f"r2 = {rep['r2']} is no device tree")
    cpsr, sctlr, entry = (hexval(rep, k) for k in ("cpsr", "sctlr", "entry"))
    if cpsr & 0x1F != mode:
        problems.append(f"cpsr = {cpsr:#010x}, expected mode {mode:#x}")
    if sctlr & (SCTLR_M | SCTLR_C):
        problems.append(f"(H)SCTLR = {sctlr:#010x}: MMU or data cache on")
    if (entry - KERNEL_OFFSET) % KERNEL_ALIGN:
        problems.append(f"entry {entry:#010x} is not a 2 MiB boundary + {KERNEL_OFFSET:#x}")
    if "system_table" not in uefi:
        return problems + ["no \"vorek,uefi-system-table\" in /chosen"]
    if uefi.get("st_sig") != "ok":
        problems.append(f"system table signature: {uefi.get('st_sig')}")
    mm = uefi.get("mmap")
    if not mm:
        problems.append("no memory map in /chosen")
    elif mm["check"] != "ok":
        problems.append(f"memory map: {mm['check']}")
    elif mm.get("kernel_region", {}).get("type") != EFI_LOADER_DATA:
        problems.append(f"kernel region {mm.get('kernel_region')}: expected EfiLoaderData")
    if uefi.get("memreserve") != bytes(16):
        problems.append(f"memory reservation table: {uefi.get('memreserve')!r}, expected 16 zero bytes")
    return problems
