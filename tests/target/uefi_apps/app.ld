/*
 * Test UEFI applications: linked at 0, a link address is a file offset and an
 * RVA. Header page, .text (code and constants) from 0x1000, then .data
 * (padded to 512 bytes in the file) and .bss, which the firmware zero-fills
 * up to the section's virtual size.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(efi_main)

SECTIONS
{
  . = 0;
  .header : { KEEP(*(.text.header)) }
  ASSERT(. <= 0x1000, "PE header overflows its page")
  . = 0x1000;
  .text : {
    text_start = .;
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.*)
    *(.got.plt .igot.plt .got)
    . = ALIGN(0x1000);
  }
  data_start = .;
  .data : {
    *(.data .data.*)
    LONG(0)
    . = ALIGN(0x200);
  }
  data_file_end = .;
  .bss (NOLOAD) : { *(.bss .bss.* COMMON) }
  bss_end = .;

  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.ARM.attributes)
  }
  .init_array (NOLOAD) : { *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*) }
}
ASSERT(SIZEOF(.init_array) == 0, "static constructors are not allowed");

pe_size_of_code = data_start - text_start;
pe_data_raw_size = data_file_end - data_start;
pe_data_virtual_size = bss_end - data_start;
pe_size_of_image = data_start + ALIGN(bss_end - data_start, 0x1000);
