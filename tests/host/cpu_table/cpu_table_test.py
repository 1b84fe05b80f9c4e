#!/usr/bin/env python3
"""Reads cpu_cache_ops_table out of each built image and checks, for a list of
MIDR values (examples of every row and every core QEMU emulates), which row
the first-match search selects and which routine each of its three slots
reaches. Also checks the layout of the cache routines in the image: order,
the contiguous stretch up to the hand-off code, the aligned SCTLR block of
mmu_switch_on, no stack, no BX, and ARMv7-only barriers only where row 18
alone leads."""
import argparse
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built_images  # noqa: E402

TARGET_DIRS = []
ROWS = built_images.CPU_OPS_ROWS
ROW_SIZE = built_images.CPU_OPS_ROW_SIZE
RET = built_images.SLOT_RETURN
MOV_PC_LR = built_images.MOV_PC_LR

# (MIDR, row, enable, disable, clean, what it is)
CASES = [
    (0x41560600, 1, RET, RET, RET, "implementer 0x41, pre-ARM7 ID format"),
    (0x41007100, 2, RET, RET, RET, "implementer 0x41, ARM7 ID format, bits 23-19 zero"),
    (0x41807201, 3, "caches_on_v4", "caches_off_v4", RET, "ARM720-type, not row 7"),
    (0x41807210, 3, "caches_on_v4", "caches_off_v4", RET, "part 0x721"),
    (0x41807400, 4, "caches_on_mpu740", "caches_off_mpu740", "caches_clean_mpu740", "part 0x740"),
    (0x41059461, 5, "caches_on_mpu940", "caches_off_mpu940", "caches_clean_mpu940", "QEMU arm946"),
    (0x41029400, 5, "caches_on_mpu940", "caches_off_mpu940", "caches_clean_mpu940", "part 0x940"),
    (0x41069265, 6, "caches_on_v4", "caches_off_v4", "caches_clean_v5tej", "QEMU arm926"),
    (0x41807100, 7, RET, RET, RET, "ARM7 ID format, implementer 0x41, bit 23 set, part 0x710"),
    (0x54017000, 7, RET, RET, RET, "ARM7 ID format, other implementer"),
    (0x4401A11B, 8, "caches_on_v4", "caches_off_v4", "caches_clean_v4", "QEMU sa1100"),
    (0x4401A100, 8, "caches_on_v4", "caches_off_v4", "caches_clean_v4", "part 0xA10"),
    (0x6901B119, 9, "caches_on_v4", "caches_off_v4", "caches_clean_v4", "QEMU sa1110"),
    (0x56056930, 10, "caches_on_v4", "caches_off_v4", "caches_clean_v4", "implementer 0x56, part 0x693, not row 12"),
    (0x560569F0, 10, "caches_on_v4", "caches_off_v4", "caches_clean_v4", "implementer 0x56, part 0x69F"),
    (0x56158131, 11, "caches_on_v4", "caches_off_v4", "caches_clean_v5tej", "implementer 0x56 variant 1 part 0x813"),
    (0x56250312, 12, "caches_on_v4", "caches_off_v4", "caches_clean_v5tej", "implementer 0x56, architecture 5"),
    (0x56056A00, 12, "caches_on_v4", "caches_off_v4", "caches_clean_v5tej", "implementer 0x56, part 0x6A0"),
    (0x66015261, 13, "caches_on_fa526", "caches_off_v4", "caches_clean_fa526", "FA526"),
    (0x66035263, 13, "caches_on_fa526", "caches_off_v4", "caches_clean_fa526", "FA526, other variant bits"),
    (0x54029252, 14, "caches_on_v4", "caches_off_v4", "caches_clean_v4", "QEMU ti925t"),
    (0x69052100, 15, "caches_on_v4", "caches_off_v4", "caches_clean_v4", "QEMU pxa250"),
    (0x69054110, 15, "caches_on_v4", "caches_off_v4", "caches_clean_v4", "QEMU pxa270"),
    (0x4106A262, 16, "caches_on_v4", "caches_off_v4", "caches_clean_v5tej", "QEMU arm1026"),
    (0x4117B363, 17, "caches_on_v6", "caches_off_v4", "caches_clean_v6", "QEMU arm1136"),
    (0x4107B362, 17, "caches_on_v6", "caches_off_v4", "caches_clean_v6", "QEMU arm1136-r2"),
    (0x4107B364, 17, "caches_on_v6", "caches_off_v4", "caches_clean_v6", "ARMv6 part 0xB36"),
    (0x410FB767, 18, "caches_on_v7", "caches_off_v7", "caches_clean_v7", "QEMU arm1176 (CPUID scheme)"),
    (0x410FB022, 18, "caches_on_v7", "caches_off_v7", "caches_clean_v7", "QEMU arm11mpcore"),
    (0x410FC075, 18, "caches_on_v7", "caches_off_v7", "caches_clean_v7", "QEMU cortex-a7"),
    (0x410FC080, 18, "caches_on_v7", "caches_off_v7", "caches_clean_v7", "QEMU cortex-a8"),
    (0x410FC090, 18, "caches_on_v7", "caches_off_v7", "caches_clean_v7", "QEMU cortex-a9"),
    (0x414FC0F0, 18, "caches_on_v7", "caches_off_v7", "caches_clean_v7", "QEMU cortex-a15"),
    (0x411FC153, 18, "caches_on_v7", "caches_off_v7", "caches_clean_v7", "QEMU cortex-r5"),
    (0x51041230, 19, RET, RET, RET, "implementer 0x51, architecture 4"),
    (0x66015260, 19, RET, RET, RET, "FA526 part with revision bit 0 clear"),
    (0x00000000, 19, RET, RET, RET, "all zero: row 1 needs implementer 0x41"),
]

# Match and mask of every row, as the table must hold them.
ROW_VALUES = [
    (0x41000000, 0xFF00F000), (0x41007000, 0xFFF8FE00), (0x41807200, 0xFFFFFF00),
    (0x41007400, 0xFF00FF00), (0x41009400, 0xFF00FF00), (0x41069260, 0xFF0FFFF0),
    (0x00007000, 0x0000F000), (0x4401A100, 0xFFFFFFE0), (0x6901B110, 0xFFFFFFF0),
    (0x56056900, 0xFFFFFF00), (0x56158000, 0xFFFFF000), (0x56050000, 0xFF0F0000),
    (0x66015261, 0xFF01FFF1), (0x00020000, 0x000F0000), (0x00050000, 0x000F0000),
    (0x00060000, 0x000F0000), (0x0007B000, 0x000FF000), (0x000F0000, 0x000F0000),
    (0x00000000, 0x00000000),
]

ENABLE = ["caches_on_v4", "caches_on_v6", "caches_on_v7", "caches_on_fa526",
          "caches_on_mpu740", "caches_on_mpu940", "build_section_map", "mmu_switch_on"]
DISABLE_CLEAN = ["caches_off_request", "caches_off_v4", "caches_off_v7", "caches_off_mpu740",
                 "caches_off_mpu940", "caches_clean_request", "caches_clean_v4",
                 "caches_clean_v5tej", "caches_clean_v6", "caches_clean_v7",
                 "caches_clean_fa526", "caches_clean_mpu740", "caches_clean_mpu940"]


def nm(elf):
    return built_images.nm(elf, "Tt")


def images():
    return built_images.images(TARGET_DIRS)


branch_target = built_images.branch_target
read_table = built_images.read_cpu_ops_table
select = built_images.select_cpu_ops_row


def disassemble(elf, start, stop):
    out = subprocess.run(["arm-none-eabi-objdump", "-d", f"--start-address={start}",
                          f"--stop-address={stop}", elf],
                         check=True, capture_output=True, text=True).stdout
    lines = []
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(.*)", line)
        if m:
            lines.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)))
    return lines


class CpuTable(unittest.TestCase):
    def each(self):
        return built_images.each_image(self, images(), "Tt")

    def test_table_size_and_values(self):
        for data, syms, _ in self.each():
            self.assertEqual(syms["cpu_cache_ops_table_end"] - syms["cpu_cache_ops_table"],
                             ROWS * ROW_SIZE)
            self.assertEqual(syms["cpu_cache_ops_table"] % 4, 0)
            rows = read_table(data, syms)
            self.assertEqual([(m, k) for m, k, _ in rows], ROW_VALUES)
            for i, (_, _, slots) in enumerate(rows):
                for s in slots:
                    self.assertFalse(s.startswith("?"), f"row {i + 1}: slot {s} reaches no routine")

    def test_row_selection(self):
        for data, syms, _ in self.each():
            rows = read_table(data, syms)
            for midr, row, on, off, clean, what in CASES:
                with self.subTest(midr=f"{midr:08x}", what=what):
                    got_row, slots = select(rows, midr)
                    self.assertEqual(got_row, row)
                    self.assertEqual(slots, [on, off, clean])

    def test_every_row_is_reachable(self):
        """Each row is the first match of at least one listed MIDR, so no row is shadowed."""
        for data, syms, _ in self.each():
            rows = read_table(data, syms)
            hit = {select(rows, c[0])[0] for c in CASES}
            self.assertEqual(hit, set(range(1, ROWS + 1)))

    def test_layout_order(self):
        for _, syms, _ in self.each():
            dispatch = syms["cpu_op_dispatch"]
            for name in ENABLE + ["caches_on_request"]:
                self.assertLess(syms[name], dispatch, name)
                self.assertGreater(syms[name], syms["layout_words"], name)
            self.assertLess(dispatch, syms["cpu_cache_ops_table"])
            end = syms["cache_clean_routines_end"]
            for name in DISABLE_CLEAN:
                self.assertGreaterEqual(syms[name], syms["cpu_cache_ops_table_end"], name)
                self.assertLess(syms[name], end, name)
            # Only alignment padding between the clean routines and the hand-off code.
            self.assertLessEqual(end, syms["handoff_vector_table"])
            self.assertLess(syms["handoff_vector_table"] - end, 32)
            self.assertLess(end - syms["fix_address_table"], 0x800)

    def test_sctlr_block(self):
        """mmu_switch_on: SCTLR write, read-back, and return as three consecutive
        instructions, twice: at the start of an aligned 32-byte block and 16 bytes
        on. Wherever the image runs (any 4-byte alignment), one of the two lies in
        one run-time block, and the code picks that one: the first unless it
        starts more than 20 bytes into its block."""
        for data, syms, elf in self.each():
            start = syms["mmu_switch_on"]
            code = disassemble(elf, start, start + 0x60)
            words = [w for _, w, _ in code]
            i = words.index(0xEE010F10)            # mcr p15, 0, r0, c1, c0, 0
            addr = code[i][0]
            self.assertEqual(addr % 32, 0)
            for k in (i, words.index(0xEE010F10, i + 1)):
                self.assertEqual(words[k + 1], 0xEE110F10)   # mrc p15, 0, r0, c1, c0, 0
                self.assertEqual(words[k + 2], 0xE04EF020)   # sub pc, lr, r0, lsr #32
            self.assertEqual(code[words.index(0xEE010F10, i + 1)][0], addr + 16)
            for offset in range(0, 32, 4):
                first_fits = (addr + offset) % 32 <= 20
                chosen = addr + offset + (0 if first_fits else 16)
                self.assertLessEqual(chosen % 32 + 12, 32, f"load offset {offset}")
            texts = [t for _, _, t in code[:i]]
            self.assertTrue(any(re.match(r"cmp\s+r2, #20", t) for t in texts), texts)
            self.assertTrue(any(re.match(r"addhi\s+r1, r1, #16", t) for t in texts), texts)
            # The jump goes through r1; only no-ops between it and the block.
            jump = [k for k, t in enumerate(texts) if re.match(r"mov\s+pc, r1", t)]
            self.assertTrue(jump, "no jump to the block")
            for _, w, _ in code[jump[0] + 1:i]:
                self.assertEqual(w, 0xE1A00000, "padding must be no-ops")

    def test_no_stack_no_bx_and_v7_barriers_only_on_row_18(self):
        for data, syms, elf in self.each():
            code = disassemble(elf, syms["caches_on_request"], syms["cache_clean_routines_end"])
            self.assertTrue(code)
            named = sorted((a, n) for n, a in syms.items()
                           if syms["caches_on_request"] <= a < syms["cache_clean_routines_end"]
                           and not n.startswith("$") and not n.startswith("."))
            rows = read_table(data, syms)
            row18_only = {s for s in rows[17][2]} - {s for r in rows[:17] + rows[18:] for s in r[2]}
            for addr, word, text in code:
                if text.startswith(".word"):
                    continue
                self.assertNotRegex(text, r"\b(sp|push|pop)\b", f"stack use at {addr:x}: {text}")
                self.assertNotRegex(text, r"^\s*bl?x", f"BX/BLX at {addr:x}: {text}")
                if re.match(r"\s*(isb|dsb|dmb)", text):
                    owner = [n for a, n in named if a <= addr][-1]
                    self.assertIn(owner, row18_only, f"{text} at {addr:x} in {owner}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target-dir", action="append", default=[])
    ap.add_argument("dirs", nargs="*")
    args, rest = ap.parse_known_args()
    TARGET_DIRS.extend(args.target_dir + [d for d in args.dirs if d])
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
