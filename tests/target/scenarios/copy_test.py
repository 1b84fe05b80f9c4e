#!/usr/bin/env python3
"""Runs the memory routines' user-mode test of a target build
(tests/target/lib/copy_test.cpp) under qemu-arm on a core of the build's
baseline: an ARMv4 core for armv4, so that an instruction it lacks traps.

  copy_test.py --target-dir DIR
"""
import argparse
import json
import os
import subprocess
import sys

CORES = {"armv4": "sa1110", "armv5te": "arm926", "armv7-a": "cortex-a15"}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--target-dir", required=True)
    args = ap.parse_args()
    with open(os.path.join(args.target_dir, "target_tests.json")) as f:
        info = json.load(f)
    cmd = ["qemu-arm", "-cpu", CORES[info["baseline"]], info["copy_test"]]
    code = subprocess.run(cmd, timeout=120).returncode
    if code < 0:
        sys.exit(f"{' '.join(cmd)}: killed by signal {-code}")
    if code != 0:
        sys.exit(f"{' '.join(cmd)}: check {code} failed")
    print(f"{info['baseline']} on {CORES[info['baseline']]}: all copies agree")


if __name__ == "__main__":
    main()
