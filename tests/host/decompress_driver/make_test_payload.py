#!/usr/bin/env python3
"""Writes a small kernel-like file and its payload (XZ stream + size word)."""
import os
import subprocess
import sys

out = sys.argv[1]
raw = os.path.join(out, "driver_payload.raw")
data = bytearray()
for i in range(40000):
    data += (i * 2654435761 & 0xFFFFFFFF).to_bytes(4, "little") if i % 7 == 0 else b"\x00\x00\xa0\xe1"
with open(raw, "wb") as f:
    f.write(data)
tools = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "make_payload.py")
subprocess.run([sys.executable, tools, "--kernel", raw, "--out", os.path.join(out, "driver_payload.bin"),
                "--asm", os.path.join(out, "unused.S")], check=True)
