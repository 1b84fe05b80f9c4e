#!/usr/bin/env python3
"""The XZ decoder's Arm build against its host build, stream by stream.

The Arm build is vorek_harness of a target build directory (the decoder's
sources compiled as the image compiles them), run under qemu-arm; the host
build is xz_arm_reference. Both decode every stream in whole-buffer mode and
in both multi-call modes fed in pieces and write, per run, the result, the
input and output positions and the CRC32 of the output
(xz_stream_record.h); any difference fails, with the stream's name.

Streams: every file of the --streams directories (the host tests' streams,
xz-utils' test files, the fuzz seeds; each must hold some), the files of the
--corpus directories and the streams that --encode-fuzzer makes from the
files of --encode-corpus (at most XZ_ARM_DIFF_CORPUS_LIMIT files of each
corpus, the first by name; 0: all).
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

RESULTS = ["more", "done", "check_unsupported", "no_memory", "over_limit", "not_xz", "unsupported_options",
           "corrupt", "stuck"]
RUNS = ["whole buffer", "fixed dictionary of 4-32 KiB", "fixed dictionary of 8 MiB", "growing dictionary"]
DEFAULT_CORPUS_LIMIT = 2000
SHOWN = 10  # differences shown in full


def stream_files(directory):
    if not os.path.isdir(directory):
        sys.exit(f"xz_arm_diff: {directory} is missing")
    files = sorted(os.path.join(directory, n) for n in os.listdir(directory)
                   if n.endswith(".xz") and os.path.isfile(os.path.join(directory, n)))
    if not files:
        sys.exit(f"xz_arm_diff: {directory} holds no streams")
    return files


def corpus_files(directory, limit):
    if not os.path.isdir(directory):
        return []
    files = sorted(os.path.join(directory, n) for n in os.listdir(directory)
                   if os.path.isfile(os.path.join(directory, n)))
    return files[:limit] if limit else files


def encoded_streams(fuzzer, inputs, work):
    """The streams the encode fuzzer makes from `inputs` (it checks each against liblzma too)."""
    in_dir, out_dir = os.path.join(work, "encode_inputs"), os.path.join(work, "encode_streams")
    for d in (in_dir, out_dir):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    for f in inputs:
        shutil.copy(f, in_dir)
    if inputs:
        r = subprocess.run([fuzzer, "-runs=0", "-rss_limit_mb=2048", "-timeout=10", in_dir],
                           env=dict(os.environ, XZ_FUZZ_STREAM_DIR=out_dir), capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(f"xz_arm_diff: {fuzzer} failed on its corpus:\n{r.stderr[-4000:]}")
    return sorted(os.path.join(out_dir, n) for n in os.listdir(out_dir))


def describe(record):
    v = record.split()
    if len(v) != 4 * len(RUNS):
        return "  " + record
    parts = []
    for m in range(len(RUNS)):
        r, i, o, c = (int(x, 16) for x in v[4 * m:4 * m + 4])
        name = RESULTS[r] if r < len(RESULTS) else f"{r:#x}"
        parts.append(f"  {RUNS[m]}: {name}, in {i}, out {o}, crc {c:08x}")
    return "\n".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--harness", required=True)
    ap.add_argument("--reference", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--streams", nargs="+", default=[])
    ap.add_argument("--corpus", nargs="*", default=[])
    ap.add_argument("--encode-fuzzer")
    ap.add_argument("--encode-corpus")
    ap.add_argument("--qemu", default="qemu-arm")
    ap.add_argument("--jobs", type=int, default=4, help="qemu-arm processes")
    args = ap.parse_args()
    start = time.monotonic()
    limit = int(os.environ.get("XZ_ARM_DIFF_CORPUS_LIMIT", DEFAULT_CORPUS_LIMIT))
    for tool in (args.harness, args.reference):
        if not os.path.isfile(tool):
            sys.exit(f"xz_arm_diff: {tool} is missing: build the target and host trees")
    if shutil.which(args.qemu) is None:
        sys.exit(f"xz_arm_diff: {args.qemu} is missing (scripts/setup.sh installs qemu-user)")
    os.makedirs(args.work_dir, exist_ok=True)

    counts = []
    files = []
    for d in args.streams:
        found = stream_files(d)
        counts.append(f"{len(found)} from {os.path.basename(d)}")
        files += found
    for d in args.corpus:
        found = corpus_files(d, limit)
        counts.append(f"{len(found)} from {os.path.basename(d)}")
        files += found
    if args.encode_fuzzer and args.encode_corpus:
        found = encoded_streams(args.encode_fuzzer, corpus_files(args.encode_corpus, limit), args.work_dir)
        counts.append(f"{len(found)} made from {os.path.basename(args.encode_corpus)}")
        files += found

    # One list per qemu-arm process (qemu start-up would dominate one per stream).
    jobs = max(1, min(args.jobs, len(files)))
    shards = [files[i::jobs] for i in range(jobs)]
    lists = []
    for i, shard in enumerate(shards):
        path = os.path.join(args.work_dir, f"list{i}")
        with open(path, "w") as f:
            f.write("".join(p + "\n" for p in shard))
        lists.append(path)
    arm = [subprocess.Popen([args.qemu, args.harness, "list", p], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True) for p in lists]
    host = [subprocess.Popen([args.reference, p], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for p in lists]
    failures = 0
    for i, (a, h) in enumerate(zip(arm, host)):
        a_out, a_err = a.communicate()
        h_out, h_err = h.communicate()
        if a.returncode != 0 or h.returncode != 0:
            sys.exit(f"xz_arm_diff: list {i}: harness exit {a.returncode} ({a_err.strip()}), "
                     f"reference exit {h.returncode} ({h_err.strip()})")
        a_lines, h_lines = a_out.splitlines(), h_out.splitlines()
        if len(a_lines) != len(shards[i]) or len(h_lines) != len(shards[i]):
            sys.exit(f"xz_arm_diff: list {i}: {len(shards[i])} streams, {len(a_lines)} Arm records, "
                     f"{len(h_lines)} host records")
        for path, ar, hr in zip(shards[i], a_lines, h_lines):
            if ar != hr:
                failures += 1
                if failures > SHOWN:
                    continue
                print(f"xz_arm_diff: {path}: the Arm build differs from the host build\n"
                      f" Arm ({os.path.basename(args.harness)}):\n{describe(ar)}\n host:\n{describe(hr)}")
    if failures > SHOWN:
        print(f"xz_arm_diff: ... and {failures - SHOWN} more streams that differ")
    summary = (f"xz_arm_diff: {os.path.basename(args.work_dir)}: {len(files)} streams ({', '.join(counts)}), "
               f"{len(RUNS)} runs each, {len(files) - failures} agree, {failures} differ; "
               f"{time.monotonic() - start:.1f} s")
    print(summary)
    with open(os.path.join(args.work_dir, "summary"), "w") as f:
        f.write(summary + "\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
