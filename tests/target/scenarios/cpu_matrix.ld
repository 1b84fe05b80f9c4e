/* The cache-routine harness: linked at 0, runs wherever it is loaded. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.harness))
    KEEP(*(.text.s20_cache_enable))
    KEEP(*(.text.s30_cache_dispatch))
    . = ALIGN(16);
    harness_params = .;
    . += 64;
    harness_end = .;
  }
  /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.note*) }
}
