#!/usr/bin/env python3
"""Debian's xz-utils source package: fetched with apt-get and unpacked.

  xz_utils_source.py --test-files <dir>   put its tests/files/*.xz into <dir>

Used by the set-up (xz-utils' test files for the conformance tests and the
fuzz seeds) and by the instruction-count benchmark (liblzma built for A32).
Where apt has no source entries, deb-src entries for the configured suites
are added in /etc/apt/sources.list.d/vorek-src.*.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

SOURCES_FILE = "/etc/apt/sources.list.d/vorek-src.sources"
# The files are complete once this marker stands beside them.
COMPLETE = ".complete"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def sudo():
    return [] if os.geteuid() == 0 else ["sudo"]


def add_source_entries():
    deb822 = "/etc/apt/sources.list.d/debian.sources"
    target = SOURCES_FILE
    if os.path.exists(deb822):
        with open(deb822) as f:
            entries = f.read().replace("Types: deb\n", "Types: deb-src\n")
    else:
        with open("/etc/apt/sources.list") as f:
            entries = "".join("deb-src " + l[4:] for l in f if l.startswith("deb "))
        target = target.replace(".sources", ".list")
    with tempfile.NamedTemporaryFile("w", delete=False) as t:
        t.write(entries)
    run(sudo() + ["install", "-m", "644", t.name, target])
    os.unlink(t.name)
    run(sudo() + ["apt-get", "update"])


def fetch_source(workdir):
    """Debian's xz-utils source package, unpacked in <workdir>/src; adds deb-src entries when apt has none."""
    if subprocess.run(["apt-get", "source", "--download-only", "xz-utils"], cwd=workdir,
                      capture_output=True).returncode != 0:
        add_source_entries()
        run(["apt-get", "source", "--download-only", "xz-utils"], cwd=workdir, stdout=subprocess.DEVNULL)
    dsc = sorted(glob.glob(os.path.join(workdir, "xz-utils_*.dsc")))[-1]
    src = os.path.join(workdir, "src")
    run(["dpkg-source", "-x", dsc, src], cwd=workdir, stdout=subprocess.DEVNULL)
    return src


def install_test_files(out_dir):
    """tests/files/*.xz of the source package into `out_dir`; nothing to do when already there."""
    if os.path.exists(os.path.join(out_dir, COMPLETE)):
        return
    parent = os.path.dirname(os.path.abspath(out_dir))
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix="xz-utils-source.", dir=parent)
    try:
        print("setup: fetching xz-utils' test files from Debian's source package", flush=True)
        files = sorted(glob.glob(os.path.join(fetch_source(work), "tests", "files", "*.xz")))
        if not files:
            sys.exit("setup: the xz-utils source package has no tests/files/*.xz")
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
        for f in files:
            shutil.copy(f, out_dir)
        open(os.path.join(out_dir, COMPLETE), "w").close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--test-files", required=True, metavar="DIR", help="where the test files go")
    install_test_files(ap.parse_args().test_files)


if __name__ == "__main__":
    main()
