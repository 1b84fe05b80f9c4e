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
