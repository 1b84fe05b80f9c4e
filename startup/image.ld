/*
 * Boot image layout. Linked at 0: a link address is a file offset.
 * Headers, then code in start-up order, constant data, the XZ payload with its
 * size word, then 512 bytes of writable data (address table first); bss, stack
 * and scratch heap follow the file at run time.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_header)

kernel_entry_offset = 0x8000;
scratch_heap_size = 0x10000;
startup_stack_size = 0x1000;
data_file_size = 0x200;

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.header))
    ASSERT(. <= 0x1000, "boot and PE headers overflow 0x1000");
    . = 0x1000;
    text_start = .;
    KEEP(*(.text.s10_entry))
    KEEP(*(.text.s20_cache_enable))
    KEEP(*(.text.s30_cache_dispatch))
    KEEP(*(.text.s40_handoff))
    KEEP(*(.text.s50_hyp_shim))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    /* Base of the GOT-relative references; the three reserved words are unused. */
    *(.got.plt .igot.plt)
    . = ALIGN(4);
    KEEP(*(.rodata.extension_table))
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    KEEP(*(.payload))
    . = ALIGN(0x1000);
  }

  data_start = .;
  .data : {
    address_table = .;
    *(.got)
    address_table_end = .;
    *(.data .data.*)
    ASSERT(ABSOLUTE(.) <= data_start + data_file_size, "writable data exceeds its 512 bytes");
    . = data_file_size;  /* section-relative */
  }
  image_end = .;

  .bss (NOLOAD) : {
    bss_start = .;
    scratch_heap_end = .;     . += 4;
    scratch_heap_start = .;   . += 4;
    payload_dest = .;         . += 4;
    machine_type_id = .;      . += 4;
    crc_lookup_table = .;     . += 1024;
    scratch_alloc_count = .;  . += 4;
    scratch_alloc_next = .;   . += 4;
    bss_compiled = .;
    *(.bss .bss.* COMMON)
    ASSERT(ABSOLUTE(.) == bss_compiled, "code must not define bss: writable variables live in .data");
    bss_end = .;
  }
  /* Nothing would run constructors: the build fails if any exist. */
  .init_array (NOLOAD) : { *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*) }


  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.ARM.attributes)
  }
}

stack_top = bss_end + startup_stack_size;
scratch_heap_base = stack_top;

/* Values for the boot and PE headers. */
pe_size_of_code = data_start - text_start;
/* The firmware allocates SizeOfImage: .data reaches to the end of the scratch
   heap, so that on the UEFI road bss, stack and heap are the image's own memory. */
scratch_heap_top = scratch_heap_base + scratch_heap_size;
pe_data_virtual_size = ALIGN(scratch_heap_top - data_start, 0x200);
pe_size_of_image = data_start + pe_data_virtual_size;
size_word_offset = payload_size_word;

ASSERT(image_entry == 0x1000, "image_entry must start .text at 0x1000");
ASSERT((image_end % 0x200) == 0, "image_end must be a multiple of 512");
ASSERT(bss_end - bss_start == 1048, "bss is 1048 bytes");
ASSERT((bss_end % 8) == 0, "bss end must be 8-byte aligned");
ASSERT(address_table_end - address_table == 40, "address table must hold exactly ten words");
ASSERT((handoff_vector_table % 32) == 0, "handoff_vector_table must be 32-byte aligned");
ASSERT((hyp_shim_vector_table % 32) == 0, "hyp_shim_vector_table must be 32-byte aligned");
ASSERT(payload_end == payload_size_word + 4, "size word must follow the XZ stream");
ASSERT(cache_clean_routines_end - fix_address_table < 0x800,
       "fix_address_table to the end of the clean routines must span less than 0x800 bytes");
ASSERT(image_entry < placement_check && placement_check < move_image_up && move_image_up < fix_address_table &&
       fix_address_table < decompress_and_handoff && decompress_and_handoff < layout_words &&
       layout_words < cpu_op_dispatch && cpu_op_dispatch < handoff_vector_table &&
       handoff_vector_table < enter_payload && enter_payload < hyp_mmu_off_then_enter &&
       hyp_mmu_off_then_enter < enter_from_uefi, "start-up code out of order");

ASSERT(SIZEOF(.init_array) == 0, "static constructors are not allowed");
