#!/usr/bin/env python3
"""make image: the boot image around a kernel (or a ready XZ stream).

Checks the input before anything is linked: the stream is decoded by the
image's own decoder (tools/payload_check.cpp, built for the host), which gives
the size word and, for a kernel, must give the kernel back. A refusal is one
line "make image: <file>: <reason>" and exit status 1, with nothing written to
OUT. The image is linked in the build tree and then put in OUT's directory under a
temporary name and renamed to OUT, so OUT is only ever replaced by a whole
image. Success ends with one summary line; CMake's output is shown only with
--verbose or when the build itself fails. SIGINT or SIGTERM before OUT is
replaced ends the run silently, by that signal, with the temporary file
removed and OUT as it was."""
import argparse
import contextlib
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_payload  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BASELINES = ("armv7-a", "armv5te", "armv4")
SIZE_WORD_MAX = 0xFFFFFFFF
# The UEFI road reserves 32 MiB from kernel_base + 0x3000 and puts the kernel at
# kernel_base + 0x8000: a larger kernel is refused there.
UEFI_KERNEL_MAX = 0x2000000 + 0x3000 - 0x8000
USAGE = ("usage: make image KERNEL=<file> OUT=<file> | make image XZ=<file.xz> OUT=<file>"
         " [EXTRA_SIZE=<n>] [BASELINE=armv7-a|armv5te|armv4] [V=1]")
SETUP_HINT = "not installed (run 'make setup' first)"
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Refusal(Exception):
    """One line for the user: make image: <subject>: <reason>."""

    def __init__(self, subject, reason):
        super().__init__(f"make image: {subject}: {reason}")


class Interrupted(BaseException):
    """SIGINT or SIGTERM arrived; raised through the run, so that its cleanup runs. A running step is
    killed and waited for by run_step."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def on_stop_signal(signum, _frame):
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)  # a second signal must not cut the cleanup short
    raise Interrupted(signum)


@contextlib.contextmanager
def signals_held():
    """Defers SIGINT and SIGTERM to the end of the block."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def end_by(signum):
    """Ends the process by the signal's default action, so that the caller sees which signal it was."""
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    sys.exit(128 + signum)  # not reached


def run_step(cmd, input=None, check=False, **popen_args):
    """subprocess.run without the moment in which a stop signal finds a child that the cleanup does not
    know: the signals wait while the child starts (which starts with them as they were), and a stopped
    run kills the child and waits for it."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if input is not None else None,
                                preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_SETMASK, mask), **popen_args)
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        raise
    with proc:  # waits for the child, also when the run stops
        try:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)  # a held signal arrives here
            out, err = proc.communicate(input)
        except BaseException:
            proc.kill()
            raise
    if check and proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, cmd, out, err)
    return subprocess.CompletedProcess(cmd, proc.returncode, out, err)


def say(line, to=sys.stdout):
    print(line, file=to, flush=True)


def os_reason(err):
    """A short reason for a failed open or read."""
    if isinstance(err, FileNotFoundError):
        return "no such file"
    if isinstance(err, IsADirectoryError):
        return "is a directory, not a file"
    if isinstance(err, PermissionError):
        return "not readable (permission denied)"
    return f"cannot be read ({err.strerror or err})"


def read_input(path):
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            if size > SIZE_WORD_MAX:
                raise Refusal(path, f"{size} bytes, more than the 32-bit size word holds")
            return f.read()
    except OSError as err:
        raise Refusal(path, os_reason(err)) from None


def open_output(out):
    """A temporary file beside OUT: proves the directory writable before
    anything is built, and receives the image before it is renamed to OUT."""
    folder = os.path.dirname(out) or "."
    if os.path.isdir(out):
        raise Refusal(out, "is a directory, not a file")
    if not os.path.exists(folder):
        raise Refusal(out, f"directory {folder} does not exist")
    if not os.path.isdir(folder):
        raise Refusal(out, f"{folder} is not a directory")
    try:
        fd, temp = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(out)}.")
    except OSError as err:
        raise Refusal(out, f"directory {folder} is not writable ({err.strerror})") from None
    os.close(fd)
    return temp


def need_tools(names):
    for name in names:
        if shutil.which(name) is None:
            raise Refusal(name, SETUP_HINT)


def run_quiet(cmd, verbose):
    """Runs a build step; its output is kept unless --verbose. The output, or
    None on success."""
    if verbose:
        return None if run_step(cmd).returncode == 0 else ""
    res = run_step(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    return None if res.returncode == 0 else res.stdout


def build_failed(subject, output):
    if output:
        sys.stderr.write(output if output.endswith("\n") else output + "\n")
    return Refusal(subject, "the build failed (its output is above)")


def checker_path(build_dir, verbose):
    """Builds the host decoder check when any of its sources is newer."""
    sources = [p for p in sorted(glob.glob(os.path.join(ROOT, "decompress", "*.cpp")))
               if os.path.basename(p) not in ("driver.cpp", "put_char.cpp")]
    sources += [os.path.join(ROOT, "tests", "host", "xz", "xz_host_heap.cpp"),
                os.path.join(ROOT, "tools", "payload_check.cpp")]
    inputs = sources + glob.glob(os.path.join(ROOT, "decompress", "*.h")) + \
        glob.glob(os.path.join(ROOT, "lib", "*.h")) + \
        [os.path.join(ROOT, "startup", "startup_defs.h"), os.path.join(ROOT, "tests", "host", "xz", "xz_host_heap.h")]
    binary = os.path.join(build_dir, "tools", "payload_check")
    if os.path.exists(binary) and os.path.getmtime(binary) >= max(os.path.getmtime(p) for p in inputs):
        return binary
    os.makedirs(os.path.dirname(binary), exist_ok=True)
    temp = f"{binary}.{os.getpid()}"
    cmd = ["g++", "-std=c++20", "-O2", "-DVOREK_HOST=1", "-I", ROOT, *sources, "-o", temp]
    if verbose:
        say(" ".join(cmd))
    try:
        output = run_quiet(cmd, verbose)
        if output is not None:
            raise build_failed(os.path.join("tools", "payload_check.cpp"), output)
        os.replace(temp, binary)
    finally:
        if os.path.exists(temp):  # an interrupted compile
            os.remove(temp)
    return binary


def decode(checker, stream_file, subject):
    """The stream's bytes as the image's decoder gives them, or its refusal."""
    res = run_step([checker, stream_file], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    reason = res.stderr.decode(errors="replace").strip()
    if res.returncode != 0:
        raise Refusal(subject, reason or f"the decoder check failed (status {res.returncode})")
    return res.stdout


def elf_symbols(elf, names):
    """The values of the named symbols, or a refusal."""
    res = run_step(["arm-none-eabi-nm", elf], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                   errors="replace")
    if res.returncode != 0:
        said = res.stderr.strip().splitlines()
        raise Refusal(elf, f"arm-none-eabi-nm failed: {said[0] if said else f'status {res.returncode}'}")
    found = {}
    for fields in (line.split() for line in res.stdout.splitlines()):
        if len(fields) == 3 and fields[2] in names:
            try:
                found[fields[2]] = int(fields[0], 16)
            except ValueError:
                pass
    missing = [n for n in names if n not in found]
    if missing:
        raise Refusal(elf, f"no symbol {', '.join(missing)}")
    return [found[n] for n in names]


def parse_extra_size(text):
    try:
        value = int(text, 0)
    except ValueError:
        value = -1
    if not 0 <= value <= SIZE_WORD_MAX:
        raise Refusal(f"EXTRA_SIZE={text}", "not a number from 0 to 0xFFFFFFFF")
    return value


def make_image(args, data, temp_out):
    subject = args.kernel or args.xz
    need_tools(["g++", "cmake", "arm-none-eabi-g++", "arm-none-eabi-objcopy", "arm-none-eabi-nm"] +
               (["xz"] if args.kernel else []))
    image_dir = os.path.join(args.build_dir, f"image-{args.baseline}")
    payload_dir = os.path.join(image_dir, "payload")
    os.makedirs(payload_dir, exist_ok=True)
    checker = checker_path(args.build_dir, args.verbose)

    if args.kernel:
        try:
            stream = make_payload.compress(data, run=run_step)
        except subprocess.CalledProcessError as err:
            raise Refusal(subject, f"xz failed: {err.stderr.decode(errors='replace').strip()}") from None
        stream_file = os.path.join(payload_dir, "kernel.xz")
        with open(stream_file, "wb") as f:
            f.write(stream)
        if decode(checker, stream_file, subject) != data:
            raise Refusal(subject, "the image's decoder does not give the kernel back from xz's stream")
        kernel_size = len(data)
    else:
        stream = data
        kernel_size = len(decode(checker, subject, subject))
        if kernel_size == 0:
            raise Refusal(subject, "decodes to nothing (no kernel to boot)")
    if kernel_size > UEFI_KERNEL_MAX:
        say(f"make image: {subject}: warning: the kernel is {kernel_size} bytes, more than the UEFI road's "
            f"0x{UEFI_KERNEL_MAX:X}: UEFI firmware will refuse the image, boot loaders can start it", sys.stderr)
    make_payload.write_payload(stream, kernel_size, os.path.join(payload_dir, "payload.bin"),
                               os.path.join(payload_dir, "payload.S"))

    built = os.path.join(image_dir, "vorek.img")
    configure = ["cmake", "-S", ROOT, "-B", image_dir,
                 f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(ROOT, 'cmake', 'arm-none-eabi.cmake')}",
                 f"-DVOREK_BASELINE={args.baseline}", f"-DVOREK_IMAGE_PAYLOAD={payload_dir}",
                 f"-DVOREK_IMAGE_OUT={built}"]
    if args.extra_size is not None:
        configure.append(f"-DVOREK_EXTRA_SIZE=0x{args.extra_size:X}")
    else:
        configure.append("-UVOREK_EXTRA_SIZE")  # back to the build's default
    for step in (configure, ["cmake", "--build", image_dir, f"-j{args.jobs}", "--target", "image"]):
        output = run_quiet(step, args.verbose)
        if output is not None:
            raise build_failed(image_dir, output)
    image_end, heap_top = elf_symbols(os.path.join(image_dir, "images", "image", "image.elf"),
                                      ["image_end", "scratch_heap_top"])

    try:
        shutil.copyfile(built, temp_out)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temp_out, 0o666 & ~umask)
        os.replace(temp_out, args.out)
    except OSError as err:
        raise Refusal(args.out, f"cannot be written ({err.strerror})") from None
    say(f"make image: {args.out}: {os.path.getsize(args.out)} bytes; kernel {kernel_size} bytes, "
        f"packed {len(stream)} bytes ({100.0 * len(stream) / kernel_size:.1f}%); baseline {args.baseline}; "
        f"needs 0x{heap_top - image_end:X} bytes beyond its end")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--kernel", default="")
    ap.add_argument("--xz", default="")
    ap.add_argument("--out", default="")
    ap.add_argument("--extra-size", default="")
    ap.add_argument("--baseline", default="armv7-a")
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--jobs", default=str(os.cpu_count() or 1))
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    if not args.out or bool(args.kernel) == bool(args.xz):
        say(USAGE, sys.stderr)
        return 2
    # The image build is a make of its own: make image's flags and command-line values (which that make
    # would expand) stay out of it.
    for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL"):
        os.environ.pop(name, None)
    temp_out = None
    try:
        if args.baseline not in BASELINES:
            raise Refusal(f"BASELINE={args.baseline}", f"not one of {', '.join(BASELINES)}")
        args.extra_size = parse_extra_size(args.extra_size) if args.extra_size else None
        data = read_input(args.kernel or args.xz)
        if args.kernel and not data:
            raise Refusal(args.kernel, "is empty (no kernel to boot)")
        with signals_held():  # a signal waits until the file's name is kept for the cleanup
            temp_out = open_output(args.out)
        make_image(args, data, temp_out)
    except Refusal as refusal:
        say(str(refusal), sys.stderr)
        return 1
    except OSError as err:  # the build tree, for example
        say(f"make image: {err.filename}: {err.strerror}", sys.stderr)
        return 1
    finally:
        with signals_held():
            if temp_out is not None and os.path.exists(temp_out):
                os.remove(temp_out)
    return 0


if __name__ == "__main__":
    for signum in STOP_SIGNALS:
        if signal.getsignal(signum) is not signal.SIG_IGN:  # one the caller ignores stays ignored
            signal.signal(signum, on_stop_signal)
    try:
        sys.exit(main())
    except Interrupted as stop:
        end_by(stop.signum)
