#!/usr/bin/env python3
"""Instructions per output byte of the XZ decoder on the target, against
liblzma, on the same payloads, counted the same way in one run: real Arm
code, incompressible data (kept in uncompressed LZMA2 chunks) and a long
repeated pattern (long matches at a large distance).

Every decoder runs as a qemu-arm user-mode program under an instruction-
counting TCG plugin (count_plugin.c). Each program is counted twice on each
stream: decoding, and doing everything but the decode (start-up, reading the
file); the difference over the output size is the figure. Decoders:
  vorek          the image's decoder, its sources built as the image builds
                 them (A32, -O2, no unaligned access): vorek_harness of the
                 target build
  liblzma A32    Debian's xz-utils source package built here for A32 at -O2
  liblzma armhf  Debian's armhf liblzma5 (Thumb-2), as shipped
Both liblzma builds run the same program (peer_harness.c): one lzma_stream,
one lzma_code call over the whole buffers, the check verified.

Installs what it needs (qemu-user, the armhf cross compiler, the armhf
architecture with libc6 and liblzma5, the xz-utils source package; where apt
has no source entries it adds deb-src entries for the configured suites in
/etc/apt/sources.list.d/vorek-src.*). The peer build is kept in the work
directory for later runs.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from make_payload import XZ_ARGS  # noqa: E402  (the image's compression options)
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import xz_utils_source  # noqa: E402
from xz_utils_source import run, sudo  # noqa: E402

PACKAGES = ["qemu-user", "gcc-arm-linux-gnueabihf", "libc6-dev-armhf-cross", "dpkg-dev", "make",
            "libc6:armhf", "liblzma5:armhf"]
ARMHF_LIBLZMA = "/usr/lib/arm-linux-gnueabihf/liblzma.so.5"
CROSS_CC = "arm-linux-gnueabihf-gcc"


def installed(package):
    q = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return "install ok installed" in q.stdout


def install_tools():
    if "armhf" not in subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True,
                                     text=True).stdout.split():
        run(sudo() + ["dpkg", "--add-architecture", "armhf"])
    missing = [p for p in PACKAGES if not installed(p)]
    if missing:
        print("installing " + " ".join(missing), flush=True)
        run(sudo() + ["apt-get", "update"])
        run(sudo() + ["apt-get", "install", "-y", "--no-install-recommends"] + missing,
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def build_peer(workdir):
    """liblzma from the source package for A32 at -O2 (shared, as Debian ships it)."""
    lib_dir = os.path.join(workdir, "src", "src", "liblzma", ".libs")
    if os.path.exists(os.path.join(lib_dir, "liblzma.so.5")):
        return lib_dir
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    src = xz_utils_source.fetch_source(workdir)
    print("building liblzma for A32 -O2", flush=True)
    run(["./configure", "--host=arm-linux-gnueabihf", "CFLAGS=-O2 -marm", "--disable-static",
         "--disable-xz", "--disable-xzdec", "--disable-lzmadec", "--disable-lzmainfo", "--disable-scripts",
         "--disable-doc", "--disable-nls"], cwd=src, stdout=subprocess.DEVNULL)
    run(["make", f"-j{min(os.cpu_count() or 1, 6)}", "-C", "src/liblzma"], cwd=src, stdout=subprocess.DEVNULL)
    return lib_dir


def build_tools(out_dir, peer_dir):
    plugin = os.path.join(out_dir, "libcount_plugin.so")
    run(["gcc", "-O2", "-shared", "-fPIC", "-Wall", "-o", plugin, os.path.join(HERE, "count_plugin.c")])
    harness = os.path.join(out_dir, "peer_harness")
    # Linked against the armhf library's soname; LD_LIBRARY_PATH picks the A32 build.
    run([CROSS_CC, "-O2", "-marm", "-I", os.path.join(peer_dir, "src", "src", "liblzma", "api"), "-o", harness,
         os.path.join(HERE, "peer_harness.c"), ARMHF_LIBLZMA])
    return plugin, harness


STORED_SIZE = 3 << 20
PATTERN_SIZE = 3 << 20
PATTERN_PERIOD = 128 << 10
ARM_BL_TOP_BYTE = 0xEB


def stored_data():
    """Incompressible bytes from a fixed seed: xz keeps them in uncompressed chunks."""
    return random.Random(1).randbytes(STORED_SIZE)


def long_pattern():
    """A random block repeated: after its first copy, matches as long as the format
    allows at a distance of PATTERN_PERIOD. No aligned word looks like a BL, whose
    offset the branch filter would change in every copy, breaking the matches."""
    block = bytearray(random.Random(2).randbytes(PATTERN_PERIOD))
    for i in range(3, len(block), 4):
        if block[i] == ARM_BL_TOP_BYTE:
            block[i] = 0
    return bytes(block) * (PATTERN_SIZE // PATTERN_PERIOD)


def stored_share(stream):
    """Share of the decoded bytes that the stream's (single) block keeps in
    uncompressed LZMA2 chunks."""
    pos = 12 + (stream[12] + 1) * 4  # stream header, block header
    stored = total = 0
    while stream[pos] != 0:
        control = stream[pos]
        if control < 0x80:
            size = (stream[pos + 1] << 8 | stream[pos + 2]) + 1
            stored += size
            total += size
            pos += 3 + size
        else:
            unpacked = ((control & 0x1F) << 16 | stream[pos + 1] << 8 | stream[pos + 2]) + 1
            packed = (stream[pos + 3] << 8 | stream[pos + 4]) + 1
            total += unpacked
            pos += 5 + (control >= 0xC0) + packed
    return stored / total


def make_payloads(out_dir):
    """Real Arm code (the toolchain's A32 libraries, as the boot-cost images carry,
    and U-Boot), incompressible data and a long repeated pattern."""
    payloads = []
    corpus = os.path.join(out_dir, "arm_code_3MiB.bin")
    run([sys.executable, os.path.join(ROOT, "bench", "arm_corpus.py"), "--size", str(3 << 20), "--out", corpus])
    candidates = [("arm_code_3MiB", corpus), ("u-boot_qemu_arm", "/usr/lib/u-boot/qemu_arm/u-boot.bin")]
    for name, make in [("stored_3MiB", stored_data), ("pattern_128KiB_x24", long_pattern)]:
        path = os.path.join(out_dir, name + ".bin")
        with open(path, "wb") as f:
            f.write(make())
        candidates.append((name, path))
    for name, path in candidates:
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        stream = os.path.join(out_dir, name + ".xz")
        with open(stream, "wb") as f:
            run(["xz", "-T1"] + XZ_ARGS, input=data, stdout=f)
        if name.startswith("stored"):
            with open(stream, "rb") as f:
                share = stored_share(f.read())
            if share < 0.99:
                sys.exit(f"{name}: only {share:.1%} of it in uncompressed chunks")
        payloads.append((name, path, stream, len(data)))
    return payloads


def count(plugin, cmd, env, mode, stream, size):
    with tempfile.NamedTemporaryFile(delete=False) as t:
        out = t.name
    try:
        run(["qemu-arm", "-plugin", f"{plugin},out={out}"] + env + cmd + [mode, stream, str(size)],
            stdout=subprocess.DEVNULL)
        with open(out) as f:
            return int(f.read().split()[0])
    finally:
        os.unlink(out)


def verify(cmd, env, stream, size, original):
    got = run(["qemu-arm"] + env + cmd + ["verify", stream, str(size)], stdout=subprocess.PIPE).stdout
    with open(original, "rb") as f:
        if got != f.read():
            sys.exit(f"{' '.join(cmd)}: wrong output for {stream}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--target-dir", required=True, help="target build directory (holds bench/vorek_harness)")
    ap.add_argument("--work-dir", help="where the peers and payloads are built (default: <target-dir>/bench/peers)")
    args = ap.parse_args()
    ours = os.path.abspath(os.path.join(args.target_dir, "bench", "vorek_harness"))
    if not os.path.exists(ours):
        sys.exit(f"{ours} is missing: build the target first")
    work = os.path.abspath(args.work_dir or os.path.join(args.target_dir, "bench", "peers"))
    os.makedirs(work, exist_ok=True)
    install_tools()
    peer_dir = os.path.join(work, "xz-utils")
    peer_lib = build_peer(peer_dir)
    plugin, peer = build_tools(work, peer_dir)
    decoders = [("vorek", [ours], []),
                ("liblzma A32 -O2", [peer], ["-E", f"LD_LIBRARY_PATH={peer_lib}"]),
                ("liblzma armhf", [peer], [])]
    print("instructions per output byte under qemu-arm (decode run minus the same run without the decode)")
    print(f"{'payload':18} {'bytes':>9} " + " ".join(f"{n:>16}" for n, _, _ in decoders) +
          "   ours / each peer")
    for name, original, stream, size in make_payloads(work):
        figures = []
        for _, cmd, env in decoders:
            verify(cmd, env, stream, size, original)
            total = count(plugin, cmd, env, "count", stream, size)
            base = count(plugin, cmd, env, "skip", stream, size)
            figures.append((total - base) / size)
        ratios = "  ".join(f"{figures[0] / f:.3f}" for f in figures[1:])
        print(f"{name:18} {size:>9} " + " ".join(f"{f:>16.2f}" for f in figures) + f"   {ratios}", flush=True)


if __name__ == "__main__":
    main()
