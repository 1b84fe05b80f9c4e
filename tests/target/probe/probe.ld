/*
 * Probe kernel: linked at 0, runs wherever it is entered. The flat binary is
 * [probe_image_start, probe_image_end); the build appends an 8-byte trailer
 * {length, crc32}. Record and stack lie beyond the trailer, outside the bytes
 * that are checked.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

SECTIONS
{
  . = 0;
  .text : {
    probe_image_start = .;
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.*)
    KEEP(*(.probe_fill))
    *(.got.plt .igot.plt .got)
    . = ALIGN(4);
    probe_image_end = .;
  }
  probe_trailer = .;

  .data : { *(.data .data.*) }
  ASSERT(SIZEOF(.data) == 0, "the probe must not write its own image: no .data")

  .bss probe_trailer + 8 (NOLOAD) : {
    . = ALIGN(8);
    probe_record = .;
    . += 64;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    . += 0x1000;
    probe_stack_top = .;
  }

  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.ARM.attributes) *(.init_array*) *(.fini_array*)
  }
}
