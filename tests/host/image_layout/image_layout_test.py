#!/usr/bin/env python3
"""Checks the built images' layout: boot header, PE32 header, extension table,
payload and size word, address table, bss, stack and heap."""
import argparse
import lzma
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built_images  # noqa: E402

TARGET_DIRS = []
ADDRESS_TABLE = ["payload_end", "scratch_alloc_next", "payload_start", "scratch_alloc_count",
                 "crc_lookup_table", "scratch_heap_end", "halt_with_message", "payload_dest",
                 "machine_type_id", "scratch_heap_start"]
BSS_ORDER = ["scratch_heap_end", "scratch_heap_start", "payload_dest", "machine_type_id",
             "crc_lookup_table", "scratch_alloc_count", "scratch_alloc_next"]


nm = built_images.nm


def images():
    return built_images.images(TARGET_DIRS)


class Layout(unittest.TestCase):
    def each(self):
        for data, sym, _ in built_images.each_image(self, images()):
            yield data, sym

    def test_boot_header(self):
        for data, sym in self.each():
            self.assertEqual(data[:2], b"MZ")
            words = struct.unpack_from("<16I", data, 0)
            self.assertEqual(words[0:2], (0xE2255A4D, 0xE2255A4D))
            self.assertEqual(words[2:8], (0xE1A00000,) * 6)
            self.assertEqual(words[8], 0xEA0003F6)  # b 0x1000
            self.assertEqual(words[9], 0x016F2818)
            self.assertEqual(words[10], 0)
            self.assertEqual(words[11], len(data))
            self.assertEqual(len(data) % 512, 0)
            self.assertEqual(words[12], 0x04030201)
            self.assertEqual(words[13], 0x45454545)
            self.assertEqual(words[14], sym["extension_table"])
            self.assertEqual(words[15], 0x40)
            self.assertEqual(sym["image_entry"], 0x1000)

    def test_pe_header(self):
        for data, sym in self.each():
            self.assertEqual(data[0x40:0x44], b"PE\0\0")
            machine, nsect, _, _, _, opt_size, chars = struct.unpack_from("<HHIIIHH", data, 0x44)
            self.assertEqual((machine, nsect, opt_size, chars), (0x1C2, 2, 0x90, 0x0306))
            (magic, _, _, code, init, uninit, entry, base_code, base_data, image_base, salign, falign,
             ) = struct.unpack_from("<HBBIIIIIIIII", data, 0x58)
            data_start = sym["data_start"]
            stack_top = sym["stack_top"]
            data_vsize = (stack_top - data_start + 511) & ~511
            self.assertEqual(magic, 0x10B)
            self.assertEqual(code, data_start - 0x1000)
            self.assertEqual(init, data_vsize)
            self.assertEqual(uninit, 0)
            self.assertEqual(entry, sym.get("uefi_boot_entry", 0))
            self.assertEqual((base_code, base_data, image_base, salign, falign),
                             (0x1000, data_start, 0, 0x1000, 0x200))
            size_of_image, size_of_headers, checksum, subsystem, dll = struct.unpack_from("<IIIHH", data, 0x90)
            self.assertEqual(size_of_image - base_data, data_vsize)
            self.assertEqual((size_of_headers, checksum, subsystem, dll), (0x1000, 0, 10, 0))
            self.assertEqual(struct.unpack_from("<I", data, 0xB4)[0], 6)
            self.assertEqual(data[0xB8:0xE8], bytes(48))  # no imports, no relocations
            text = struct.unpack_from("<8sIIIIIIHHI", data, 0xE8)
            self.assertEqual(text, (b".text\0\0\0", code, 0x1000, code, 0x1000, 0, 0, 0, 0, 0x60000020))
            dsec = struct.unpack_from("<8sIIIIIIHHI", data, 0x110)
            self.assertEqual(dsec, (b".data\0\0\0", data_vsize, data_start, 0x200, data_start, 0, 0, 0, 0,
                                    0xC0000040))
            self.assertEqual(struct.unpack_from("<2I", data, 0x138), (0xE1A00000, 0xE1A00000))
            self.assertEqual(data[0x140:0x1000], bytes(0x1000 - 0x140))

    def test_extension_table_and_payload(self):
        for data, sym in self.each():
            off = sym["extension_table"]
            self.assertEqual(off % 4, 0)
            length, tag, size_off, extra, text_off, heap, end = struct.unpack_from("<I4sIIIII", data, off)
            self.assertEqual((length, tag, text_off, heap, end), (6, b"KQSZ", 0x8000, 0x10000, 0))
            self.assertEqual(size_off, sym["payload_size_word"])
            start, stop = sym["payload_start"], sym["payload_end"]
            self.assertEqual(stop, size_off + 4)
            size = data[size_off] | data[size_off + 1] << 8 | data[size_off + 2] << 16 | data[size_off + 3] << 24
            try:
                decoded = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[start:size_off])
            except lzma.LZMAError:
                continue  # a deliberately damaged payload
            self.assertEqual(size, len(decoded))
            self.assertLessEqual(stop, sym["data_start"])
            self.assertEqual(data[stop:sym["data_start"]], bytes(sym["data_start"] - stop))

    def test_some_image_has_an_odd_size_word(self):
        offsets = [sym["payload_size_word"] for _, sym in self.each()]
        self.assertTrue(any(o % 2 for o in offsets), f"size-word offsets {offsets}")

    def test_address_table_and_regions(self):
        for data, sym in self.each():
            table = sym["address_table"]
            self.assertEqual(table, sym["data_start"])
            self.assertEqual(table % 0x1000, 0)
            words = struct.unpack_from("<10I", data, table)
            self.assertEqual(sorted(words), sorted(sym[n] for n in ADDRESS_TABLE))
            self.assertEqual(len(data) - table, 0x200)
            bss = sym["bss_start"]
            self.assertEqual(bss, len(data))
            offsets = [sym[n] - bss for n in BSS_ORDER]
            self.assertEqual(offsets, [0, 4, 8, 12, 16, 1040, 1044])
            self.assertEqual(sym["bss_end"] - bss, 1048)
            self.assertEqual(sym["stack_top"], sym["bss_end"] + 0x1000)
            self.assertEqual(sym["stack_top"] + 0x10000 - len(data), 0x11418)
            self.assertLess(sym["cache_clean_routines_end"] - sym["fix_address_table"], 0x800)
            self.assertEqual(sym["handoff_vector_table"] % 32, 0)
            self.assertEqual(sym["hyp_shim_vector_table"] % 32, 0)

    def test_layout_words(self):
        for data, sym in self.each():
            lw = sym["layout_words"]
            w = struct.unpack_from("<9I", data, lw)
            self.assertEqual(w[:5], (lw, sym["bss_start"], sym["bss_end"], sym["address_table"],
                                     sym["address_table_end"]))
            self.assertEqual((lw + 20 + w[5]) & 0xFFFFFFFF, sym["stack_top"])
            self.assertEqual((lw + 20 + w[6]) & 0xFFFFFFFF, len(data))
            self.assertEqual((lw + 32 + w[8]) & 0xFFFFFFFF, sym["payload_size_word"])

    def test_hyp_vector_tables_for_every_alignment(self):
        """HVBAR ignores bits 4-0: each HYP vector table stands eight times, copy t
        36 * t bytes after the first, so one copy is 32-byte aligned at any
        4-byte-aligned load address; every copy holds the same vectors."""
        tables = {"handoff_vector_table": {2: "hyp_mmu_off_then_enter", 5: "enter_payload"},
                  "hyp_shim_vector_table": {5: "hyp_shim_call"}}
        for data, sym in self.each():
            for table, handlers in tables.items():
                first = sym[table]
                for t in range(8):
                    for v in range(9):  # eight vectors and the step word
                        at = first + 36 * t + 4 * v
                        word = struct.unpack_from("<I", data, at)[0]
                        target = built_images.branch_target(at, word)
                        want = sym[handlers[v]] if v in handlers else at
                        self.assertEqual(target, want, f"{table} copy {t} vector {v}")
                for offset in range(0, 32, 4):
                    aligned = [t for t in range(8) if (first + offset + 36 * t) % 32 == 0]
                    self.assertEqual(len(aligned), 1, f"{table} at load offset {offset}")
                    # What the start-up code picks: 4t = bytes up to the next boundary.
                    self.assertEqual(aligned[0], (-(first + offset) & 28) // 4)


class PostLinkCheck(unittest.TestCase):
    """tools/check_image.py scans every object that the link map says went into
    the image, whatever the build passes it."""

    CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools",
                         "check_image.py")

    def run_check(self, elf, image, link_map, work):
        copy = os.path.join(work, "image.img")  # the check removes an image it rejects
        with open(image, "rb") as f, open(copy, "wb") as g:
            g.write(f.read())
        return subprocess.run([sys.executable, self.CHECK, "--elf", elf, "--image", copy,
                               "--map", link_map], capture_output=True, text=True)

    def test_every_linked_object_is_scanned(self):
        import tempfile
        cases = images()
        self.assertTrue(cases, "no built images found")
        image, elf = cases[0]
        link_map = os.path.join(os.path.dirname(elf), "image.map")
        with open(link_map) as f:
            text = f.read()
        with tempfile.TemporaryDirectory() as work:
            ok = self.run_check(elf, image, link_map, work)
            self.assertEqual(ok.returncode, 0, ok.stderr)
            # An object with an absolute relocation in its code...
            src = os.path.join(work, "bad.S")
            with open(src, "w") as f:
                f.write("\t.text\n\t.word\tsome_address\n")
            bad = os.path.join(work, "bad.o")
            subprocess.run(["arm-none-eabi-as", "-o", bad, src], check=True)
            # ...standing where each of the character output and the payload object stand.
            for wanted in ("put_char.cpp", "payload.o"):
                with self.subTest(replaced=wanted):
                    lines = [ln for ln in text.splitlines() if ln.startswith("LOAD ") and wanted in ln]
                    self.assertEqual(len(lines), 1, f"{wanted} not in the map")
                    planted = os.path.join(work, "planted.map")
                    with open(planted, "w") as f:
                        f.write(text.replace(lines[0], "LOAD " + bad))
                    r = self.run_check(elf, image, planted, work)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn("bad.o: absolute relocation R_ARM_ABS32 to some_address", r.stderr)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--target-dir", required=True)
    ap.add_argument("more", nargs="*")
    args, rest = ap.parse_known_args()
    TARGET_DIRS.extend([args.target_dir] + [d for m in args.more for d in m.split(";") if d])
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
