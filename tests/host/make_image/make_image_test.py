#!/usr/bin/env python3
"""`make image` as a user runs it. Every refusal is one line
"make image: <file>: <reason>" (then make's own status line), a non-zero exit
and no image; a kernel beyond the UEFI road's limit gives one warning line;
success prints only the summary line, whose fields match the image written.
Values reach the script as typed, and SIGINT or SIGTERM during the build leaves
no image and no temporary file."""
import argparse
import lzma
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = None
BUILD = None

MAKE_STATUS = re.compile(r"make: \*\*\* \[Makefile:\d+: image\] Error \d+")
# make 4.3's report when it reaps a child a second time.
MAKE_LOST_ITS_CHILD = "make: *** wait: No child processes."
SUMMARY = re.compile(r"make image: (?P<path>.+): (?P<size>\d+) bytes; kernel (?P<kernel>\d+) bytes, "
                     r"packed (?P<packed>\d+) bytes \((?P<ratio>\d+\.\d)%\); baseline (?P<baseline>\S+); "
                     r"needs 0x(?P<beyond>[0-9A-F]+) bytes beyond its end")
XZ_MAGIC = b"\xfd7zXZ\x00"
# bss, startup_stack and scratch_heap of the layout.
BEYOND_END = 1048 + 0x1000 + 0x10000
UEFI_KERNEL_MAX = 0x1FFB000
DEFAULT_EXTRA_SIZE = 0x38F78
UNSUPPORTED_CHECK = "unsupported check {} (the image carries None or CRC32)"
UNSUPPORTED_FILTERS = "unsupported filter chain or filter options (the image carries Arm + LZMA2 or LZMA2 alone)"
NOT_XZ = "not an XZ stream (wrong magic bytes)"
CORRUPT = "corrupt or truncated XZ data"
AFTER_STREAM = "{} bytes after the end of the XZ stream (the image decodes one stream, nothing after it)"
USAGE = ("usage: make image KERNEL=<file> OUT=<file> | make image XZ=<file.xz> OUT=<file>"
         " [EXTRA_SIZE=<n>] [BASELINE=armv7-a|armv5te|armv4] [V=1]")
# Text that make would run if it expanded a value: it creates the file that MAKE_IMAGE_MARK names (from the
# environment, as a file name cannot hold the path).
MAKE_FUNCTION = "$(shell touch $(MAKE_IMAGE_MARK))"


def as_a_shell_job():
    """In the child before make starts: a process group of its own and SIGINT and SIGTERM at their defaults,
    as an interactive shell starts a job."""
    os.setpgid(0, 0)
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


def run_make(stand_ins=None, timeout=None, **variables):
    """`make image` from the source root, as from a shell with no make around it; `stand_ins` is a directory
    put first on PATH. A run beyond `timeout` seconds is killed with its process group."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "KERNEL", "XZ", "OUT", "EXTRA_SIZE", "BASELINE", "V")}
    if stand_ins:
        env["PATH"] = stand_ins + os.pathsep + env["PATH"]
    cmd = ["make", "image", f"BUILD={BUILD}", "JOBS=4"] + [f"{k}={v}" for k, v in variables.items()]
    with subprocess.Popen(cmd, cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          preexec_fn=as_a_shell_job) as proc:
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            raise
    return subprocess.CompletedProcess(cmd, proc.returncode, stdout, stderr)


def kernel_like(size):
    """A compressible stand-in kernel: A32 no-ops with a varying word in every seventh slot."""
    words = bytearray()
    for i in range(size // 4 + 1):
        words += struct.pack("<I", (i * 2654435761) & 0xFFFFFFFF if i % 7 == 0 else 0xE1A00000)
    return bytes(words[:size])


def xz(data, check=lzma.CHECK_CRC32, filters=None):
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=check,
                         filters=filters or [{"id": lzma.FILTER_LZMA2, "preset": 6}])


def image_payload(image):
    """(XZ stream, size word, payload_extra_size) as the image's extension table locates them."""
    table = struct.unpack_from("<I", image, 0x38)[0]
    length, tag, size_word_offset, extra = struct.unpack_from("<I4sII", image, table)
    assert (length, tag) == (6, b"KQSZ"), (length, tag)
    # The stream's own header is the last magic before the size word (the decoder's copy of the magic lies in
    # the constant data before it).
    start = image.rfind(XZ_MAGIC, 0, size_word_offset)
    size_word = struct.unpack_from("<I", image, size_word_offset)[0]
    return image[start:size_word_offset], size_word, extra


class MakeImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="make_image_test.")
        cls.dir = cls.tmp.name
        cls.kernel = kernel_like(96 * 1024)
        cls.files = {}

        def put(name, data):
            path = os.path.join(cls.dir, name)
            with open(path, "wb") as f:
                f.write(data)
            cls.files[name] = path
            return path

        stream = xz(cls.kernel)
        cls.stream = stream
        put("kernel.bin", cls.kernel)
        put("empty.bin", b"")
        big = os.path.join(cls.dir, "over4g.bin")
        with open(big, "wb") as f:
            f.truncate(1 << 32)  # sparse: never read
        cls.files["over4g.bin"] = big
        os.mkdir(os.path.join(cls.dir, "a_directory"))
        cls.files["a_directory"] = os.path.join(cls.dir, "a_directory")
        put("text.txt", b"This is a README, not an XZ stream.\n" * 4)
        put("legacy.lzma", lzma.compress(cls.kernel, format=lzma.FORMAT_ALONE))
        put("sha256.xz", xz(cls.kernel, check=lzma.CHECK_SHA256))
        put("crc64.xz", xz(cls.kernel, check=lzma.CHECK_CRC64))
        put("x86.xz", xz(cls.kernel, filters=[{"id": lzma.FILTER_X86}, {"id": lzma.FILTER_LZMA2}]))
        put("delta.xz", xz(cls.kernel, filters=[{"id": lzma.FILTER_DELTA, "dist": 4}, {"id": lzma.FILTER_LZMA2}]))
        put("arm_offset.xz", xz(cls.kernel, filters=[{"id": lzma.FILTER_ARM, "start_offset": 0x8000},
                                                      {"id": lzma.FILTER_LZMA2}]))
        put("truncated.xz", stream[:len(stream) // 2])
        damaged = bytearray(stream)
        damaged[len(stream) // 2] ^= 0x40
        put("damaged.xz", bytes(damaged))
        put("trailing.xz", stream + b"garbage!")
        put("two_streams.xz", stream + stream)
        put("padded.xz", stream + bytes(4))
        put("empty_kernel.xz", xz(b""))
        put("a_file", b"not a directory")
        cls.out_dir = os.path.join(cls.dir, "out")
        os.mkdir(cls.out_dir)
        cls.mark = os.path.join(cls.dir, "made_by_make")
        os.environ["MAKE_IMAGE_MARK"] = cls.mark

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def out(self, name="vorek.img"):
        return os.path.join(self.out_dir, name)

    def stand_in(self, name, body):
        """A new directory for the front of PATH, holding a program `name` that runs the shell lines `body`."""
        folder = tempfile.mkdtemp(dir=self.dir, prefix="stand_in.")
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(path, 0o755)
        return folder

    def take_leftovers(self, keep=None):
        """The files a run left in the output directory, other than `keep`; removed, so that the next case
        starts clean."""
        left = sorted(n for n in os.listdir(self.out_dir) if n != keep)
        for name in left:
            os.remove(os.path.join(self.out_dir, name))
        return left

    def assert_no_function_ran(self):
        made = os.path.exists(self.mark)
        if made:
            os.remove(self.mark)  # for the next case
        self.assertFalse(made, "make ran a function from a value")

    def assert_refused(self, result, line, out, kept=None):
        """One refusal line; no image, or the image `kept` as it was; no temporary file."""
        image_left = kept is None and os.path.isfile(out)
        left = self.take_leftovers(keep=os.path.basename(out) if kept is not None else None)
        self.assert_no_function_ran()
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(lines[:1], [line], result.stderr)
        self.assertEqual(len(lines), 2, result.stderr)
        self.assertRegex(lines[1], MAKE_STATUS)
        self.assertFalse(image_left, "an image was left behind")
        if kept is not None:
            with open(out, "rb") as f:
                self.assertEqual(f.read(), kept, "the existing image was replaced")
        self.assertEqual(left, [], "a temporary file was left behind")

    def test_refusals(self):
        f = self.files
        out = self.out()
        missing_kernel = os.path.join(self.dir, "missing.bin")
        missing_xz = os.path.join(self.dir, "missing.xz")
        no_dir_out = os.path.join(self.dir, "no", "x.img")
        file_dir_out = os.path.join(f["a_file"], "x.img")
        dollar_xz = os.path.join(self.dir, f"missing$HOME{MAKE_FUNCTION}.xz")

        def kernel(path):
            return {"KERNEL": path, "OUT": out}

        def stream(name):
            return {"XZ": f[name], "OUT": out}

        def output(path):
            return {"KERNEL": f["kernel.bin"], "OUT": path}

        rows = [
            # (what, make variables, file named in the line, reason)
            ("kernel missing", kernel(missing_kernel), missing_kernel, "no such file"),
            ("kernel is a directory", kernel(f["a_directory"]), f["a_directory"], "is a directory, not a file"),
            ("kernel whose read fails", kernel("/proc/self/mem"), "/proc/self/mem",
             "cannot be read (Input/output error)"),
            ("kernel empty", kernel(f["empty.bin"]), f["empty.bin"], "is empty (no kernel to boot)"),
            ("kernel beyond the size word", kernel(f["over4g.bin"]), f["over4g.bin"],
             "4294967296 bytes, more than the 32-bit size word holds"),
            ("XZ missing", {"XZ": missing_xz, "OUT": out}, missing_xz, "no such file"),
            ("XZ named with make's $ and a function", {"XZ": dollar_xz, "OUT": out}, dollar_xz, "no such file"),
            ("XZ is text", stream("text.txt"), f["text.txt"], NOT_XZ),
            ("XZ is the legacy .lzma format", stream("legacy.lzma"), f["legacy.lzma"], NOT_XZ),
            ("SHA-256 check", stream("sha256.xz"), f["sha256.xz"], UNSUPPORTED_CHECK.format("SHA-256")),
            ("CRC64 check", stream("crc64.xz"), f["crc64.xz"], UNSUPPORTED_CHECK.format("CRC64")),
            ("x86 filter", stream("x86.xz"), f["x86.xz"], UNSUPPORTED_FILTERS),
            ("delta filter", stream("delta.xz"), f["delta.xz"], UNSUPPORTED_FILTERS),
            ("Arm filter with a start offset", stream("arm_offset.xz"), f["arm_offset.xz"], UNSUPPORTED_FILTERS),
            ("truncated stream", stream("truncated.xz"), f["truncated.xz"], CORRUPT),
            ("damaged stream", stream("damaged.xz"), f["damaged.xz"], CORRUPT),
            ("trailing garbage", stream("trailing.xz"), f["trailing.xz"], AFTER_STREAM.format(8)),
            ("two streams", stream("two_streams.xz"), f["two_streams.xz"], AFTER_STREAM.format(len(self.stream))),
            ("stream padding", stream("padded.xz"), f["padded.xz"], AFTER_STREAM.format(4)),
            ("stream of an empty kernel", stream("empty_kernel.xz"), f["empty_kernel.xz"],
             "decodes to nothing (no kernel to boot)"),
            ("output directory missing", output(no_dir_out), no_dir_out,
             f"directory {os.path.dirname(no_dir_out)} does not exist"),
            ("output directory is a file", output(file_dir_out), file_dir_out, f"{f['a_file']} is not a directory"),
            # sysfs takes no new files, not even from root.
            ("output directory not writable", output("/sys/vorek.img"), "/sys/vorek.img",
             "directory /sys is not writable (Permission denied)"),
            ("output is a directory", output(self.out_dir), self.out_dir, "is a directory, not a file"),
            ("unknown baseline", dict(kernel(f["kernel.bin"]), BASELINE="armv8-a"), "BASELINE=armv8-a",
             "not one of armv7-a, armv5te, armv4"),
            ("extra size not a number", dict(kernel(f["kernel.bin"]), EXTRA_SIZE="lots"), "EXTRA_SIZE=lots",
             "not a number from 0 to 0xFFFFFFFF"),
            ("baseline holding a make function", dict(kernel(f["kernel.bin"]), BASELINE=f"armv7-a{MAKE_FUNCTION}"),
             f"BASELINE=armv7-a{MAKE_FUNCTION}", "not one of armv7-a, armv5te, armv4"),
            ("extra size holding a make function", dict(kernel(f["kernel.bin"]), EXTRA_SIZE=f"0x10{MAKE_FUNCTION}"),
             f"EXTRA_SIZE=0x10{MAKE_FUNCTION}", "not a number from 0 to 0xFFFFFFFF"),
        ]
        for what, variables, subject, reason in rows:
            with self.subTest(what):
                self.assert_refused(run_make(**variables), f"make image: {subject}: {reason}", variables["OUT"])
        for what, variables in (("no output", {"KERNEL": f["kernel.bin"]}),
                                ("both kernel and stream", {"KERNEL": f["kernel.bin"], "XZ": f["sha256.xz"],
                                                            "OUT": out})):
            with self.subTest(what):
                self.assert_refused(run_make(**variables), USAGE, out)

    def test_refusal_keeps_an_existing_image(self):
        out = self.out("kept.img")
        previous = b"the user's previous image"
        elf = os.path.join(BUILD, "image-armv7-a", "images", "image", "image.elf")
        # The build's own image check gets the real nm; only make_image.py's reading gets the stand-in.
        nm = f'grep -qa make_image.py /proc/$PPID/cmdline || exec "{shutil.which("arm-none-eabi-nm")}" "$@"\n'
        rows = [
            # (what, make variables, stand-in arm-none-eabi-nm or None, refusal line)
            ("stream refused", {"XZ": self.files["sha256.xz"]}, None,
             f"make image: {self.files['sha256.xz']}: {UNSUPPORTED_CHECK.format('SHA-256')}"),
            ("nm fails on the linked image", {"KERNEL": self.files["kernel.bin"]},
             nm + "echo 'arm-none-eabi-nm: out of order' >&2; exit 3",
             f"make image: {elf}: arm-none-eabi-nm failed: arm-none-eabi-nm: out of order"),
            ("a symbol missing from the linked image", {"KERNEL": self.files["kernel.bin"]},
             nm + f'"{shutil.which("arm-none-eabi-nm")}" "$@" | grep -v " scratch_heap_top$"',
             f"make image: {elf}: no symbol scratch_heap_top"),
        ]
        try:
            for what, variables, nm_body, line in rows:
                with self.subTest(what):
                    with open(out, "wb") as f:
                        f.write(previous)
                    stand_ins = self.stand_in("arm-none-eabi-nm", nm_body) if nm_body else None
                    result = run_make(stand_ins=stand_ins, OUT=out, **variables)
                    self.assert_refused(result, line, out, kept=previous)
        finally:
            os.remove(out)

    def assert_summary(self, line, out, kernel, baseline):
        """The summary's fields against the image file; its (stream, size word, extra size)."""
        m = SUMMARY.fullmatch(line)
        self.assertIsNotNone(m, line)
        with open(out, "rb") as f:
            image = f.read()
        stream, size_word, extra = image_payload(image)
        self.assertEqual(m["path"], out)
        self.assertEqual(int(m["size"]), len(image))
        self.assertEqual(int(m["kernel"]), len(kernel))
        self.assertEqual(size_word, len(kernel))
        self.assertEqual(int(m["packed"]), len(stream))
        self.assertEqual(m["ratio"], f"{100.0 * len(stream) / len(kernel):.1f}")
        self.assertEqual(m["baseline"], baseline)
        self.assertEqual(int(m["beyond"], 16), BEYOND_END)
        # The image carries one stream that decodes to the kernel.
        d = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        self.assertEqual(d.decompress(stream), kernel)
        self.assertTrue(d.eof)
        self.assertEqual(d.unused_data, b"")
        return stream, extra

    def assert_built(self, result, out, kernel, baseline="armv7-a", warning=None):
        self.assert_no_function_ran()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stderr, "" if warning is None else warning + "\n")
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 1, result.stdout)
        self.assertEqual([n for n in os.listdir(self.out_dir) if n.startswith(".")], [])
        return self.assert_summary(lines[0], out, kernel, baseline)

    def test_images(self):
        out = self.out()
        try:
            with self.subTest("kernel"):
                self.assert_built(run_make(KERNEL=self.files["kernel.bin"], OUT=out), out, self.kernel)
            with self.subTest("XZ stream with check None, LZMA2 alone, replacing an image"):
                data = xz(self.kernel, check=lzma.CHECK_NONE)
                path = os.path.join(self.dir, "none.xz")
                with open(path, "wb") as f:
                    f.write(data)
                stream, _ = self.assert_built(run_make(XZ=path, OUT=out), out, self.kernel)
                self.assertEqual(stream, data)
            with self.subTest("XZ stream with Arm + LZMA2, another baseline and extra size"):
                data = xz(self.kernel, filters=[{"id": lzma.FILTER_ARM}, {"id": lzma.FILTER_LZMA2}])
                path = os.path.join(self.dir, "arm.xz")
                with open(path, "wb") as f:
                    f.write(data)
                result = run_make(XZ=path, OUT=out, BASELINE="armv5te", EXTRA_SIZE="0x1234")
                stream, extra = self.assert_built(result, out, self.kernel, baseline="armv5te")
                self.assertEqual((stream, extra), (data, 0x1234))
            with self.subTest("extra size back to its default when not given"):
                _, extra = self.assert_built(run_make(XZ=path, OUT=out, BASELINE="armv5te"), out, self.kernel,
                                             baseline="armv5te")
                self.assertEqual(extra, DEFAULT_EXTRA_SIZE)
            for what, odd in (("spaces and shell characters", "k e\"r;n`touch made_by_shell`el' |.bin"),
                              ("make's $ and a make function", f"k$HOME$${MAKE_FUNCTION}.bin")):
                with self.subTest(f"paths with {what} are only paths"):
                    path = os.path.join(self.dir, odd)
                    with open(path, "wb") as f:
                        f.write(self.kernel)
                    odd_out = self.out(odd + ".img")
                    self.assert_built(run_make(KERNEL=path, OUT=odd_out), odd_out, self.kernel)
                    os.remove(odd_out)
                    self.assertFalse(os.path.exists(os.path.join(ROOT, "made_by_shell")))
            with self.subTest("V=1 brings back the build's output"):
                result = run_make(KERNEL=self.files["kernel.bin"], OUT=out, V="1")
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                self.assertGreater(len(lines), 1)
                self.assertTrue(any("Linking boot image" in n for n in lines), result.stdout)
                self.assert_summary(lines[-1], out, self.kernel, "armv7-a")
        finally:
            if os.path.exists(out):
                os.remove(out)

    def test_kernel_size_against_the_uefi_limit(self):
        out = self.out("big.img")
        try:
            for size, warned in ((UEFI_KERNEL_MAX, False), (UEFI_KERNEL_MAX + 1, True)):
                with self.subTest(size=hex(size)):
                    kernel = bytes(size)
                    path = os.path.join(self.dir, "big.bin")
                    with open(path, "wb") as f:
                        f.write(kernel)
                    warning = (f"make image: {path}: warning: the kernel is {size} bytes, more than the UEFI "
                               f"road's 0x1FFB000: UEFI firmware will refuse the image, boot loaders can start it")
                    self.assert_built(run_make(KERNEL=path, OUT=out), out, kernel,
                                      warning=warning if warned else None)
        finally:
            if os.path.exists(out):
                os.remove(out)

    def test_signal_during_the_build(self):
        """The build's first step (a stand-in cmake) signals a process and waits to be ended. Only make's own
        line follows, naming the signal the script ended by; no image, no temporary file, no build step left."""
        out = self.out("signalled.img")
        pid_file = os.path.join(self.dir, "cmake.pid")
        # Shell words for the process signalled: the stand-in's parent is the script, make leads the group.
        targets = {"the script": "$PPID", "make": "$(cut -d' ' -f5 /proc/$$/stat)", "the process group": "0"}
        rows = [
            # (signal, to whom, make's exit status, make's word for the signal)
            (signal.SIGTERM, "the script", 2, "Terminated"),
            (signal.SIGTERM, "make", -signal.SIGTERM, "Terminated"),
            (signal.SIGTERM, "the process group", -signal.SIGTERM, "Terminated"),
            (signal.SIGINT, "the script", 2, "Interrupt"),
            (signal.SIGINT, "the process group", -signal.SIGINT, "Interrupt"),
        ]
        for signum, target, status, word in rows:
            with self.subTest(f"{signum.name} to {target}"):
                cmake = self.stand_in("cmake", f"echo $$ > '{pid_file}'\n"
                                               f"kill -s {signum.name[3:]} {targets[target]}\nexec sleep 120")
                try:
                    result = run_make(stand_ins=cmake, timeout=60, KERNEL=self.files["kernel.bin"], OUT=out)
                finally:
                    left = self.take_leftovers()
                self.assertTrue(os.path.exists(pid_file), "the build step did not run: " + result.stderr)
                with open(pid_file) as f:
                    pid = int(f.read())
                os.remove(pid_file)
                try:
                    os.kill(pid, signal.SIGKILL)  # ends it if it is still there
                    step_left = True
                except ProcessLookupError:
                    step_left = False
                self.assertEqual(left, [], "an image or a temporary file was left behind")
                self.assertEqual(result.stdout, "")
                self.assertFalse(step_left, "the build step outlived the run")
                # When the whole group is signalled, the script can die of it before make (on a busy
                # machine) has run its own handler; make 4.3 then reaps it twice and reports that
                # instead, in lines of its own.
                if target == "the process group" and result.stderr.startswith(MAKE_LOST_ITS_CHILD):
                    self.assertRegex(result.stderr, r"\A(make: \*\*\* .*\n)+\Z")
                    self.assertEqual(result.returncode, 2)
                    continue
                self.assertRegex(result.stderr, rf"\Amake: \*\*\* \[Makefile:\d+: image\] {word}\n\Z")
                self.assertEqual(result.returncode, status)


def main():
    global ROOT, BUILD
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--build-dir", required=True)
    args, rest = ap.parse_known_args()
    ROOT = os.path.abspath(args.root)
    BUILD = os.path.abspath(args.build_dir)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
