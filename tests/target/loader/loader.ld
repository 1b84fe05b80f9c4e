/*
 * Test loader: linked at 0, runs where QEMU's generic loader put it. The
 * parameter block is appended to the flat binary at loader_params; message
 * buffer and stack follow it.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    . = ALIGN(16);
  }
  loader_params = .;
  loader_message = loader_params + 0x100;
  loader_stack_top = loader_message + 0x100 + 0x400;
  ASSERT(loader_params <= 0x1000, "loader grew beyond 4 KiB")

  .data : { *(.data .data.*) *(.bss .bss.*) }
  ASSERT(SIZEOF(.data) == 0, "the loader keeps its variables in .text")

  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) *(.note*) }
}
