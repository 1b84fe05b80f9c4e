/*
 * Boot header and PE32 header at offset 0. The first word doubles as the "MZ"
 * signature; the first eight words execute as no-ops and the ninth branches to
 * image_entry. Build-dependent values come from the linker script.
 */
	.syntax unified
	.arm
	.section .text.header, "ax"
	.global image_header
image_header:
	.word	0xe2255a4d		/* eor r5, r5, #0x4d000: "MZ" */
	.word	0xe2255a4d		/* the pair leaves r5 as it was */
	.rept	6
	mov	r0, r0
	.endr
	b	image_entry
	.word	0x016f2818		/* image_magic */
	.word	0			/* image_start */
	.word	image_end
	.word	0x04030201		/* endian_check */
	.word	0x45454545		/* extension_magic */
	.word	extension_table		/* extension_table_offset */
	.word	pe_header - image_header	/* pe_header_offset, also e_lfanew */

pe_header:
	.ascii	"PE\0\0"
	/* COFF header */
	.hword	0x01c2			/* Machine: 32-bit Arm */
	.hword	2			/* NumberOfSections */
	.word	0			/* TimeDateStamp */
	.word	0, 0			/* PointerToSymbolTable, NumberOfSymbols */
	.hword	optional_header_end - optional_header
	.hword	0x0306			/* executable, no line numbers, 32-bit, no debug */
optional_header:
	.hword	0x010b			/* PE32 */
	.byte	2, 20			/* linker version */
	.word	pe_size_of_code
	.word	pe_data_virtual_size	/* SizeOfInitializedData */
	.word	0			/* SizeOfUninitializedData */
	.word	uefi_boot_entry		/* AddressOfEntryPoint */
	.word	0x1000			/* BaseOfCode */
	.word	data_start		/* BaseOfData */
	.word	0			/* ImageBase */
	.word	0x1000			/* SectionAlignment */
	.word	0x200			/* FileAlignment */
	.hword	0, 0			/* operating-system version */
	.hword	1, 0			/* image version */
	.hword	0, 0			/* subsystem version */
	.word	0			/* Win32VersionValue */
	.word	pe_size_of_image
	.word	0x1000			/* SizeOfHeaders */
	.word	0			/* CheckSum */
	.hword	10			/* Subsystem: EFI application */
	.hword	0			/* DllCharacteristics */
	.word	0, 0, 0, 0		/* stack and heap reserve and commit */
	.word	0			/* LoaderFlags */
	.word	6			/* NumberOfRvaAndSizes */
	.rept	6			/* export, import, resource, exception, certificate, base relocation */
	.word	0, 0
	.endr
optional_header_end:

	/* Section table */
	.ascii	".text\0\0\0"
	.word	pe_size_of_code		/* VirtualSize */
	.word	0x1000			/* VirtualAddress */
	.word	pe_size_of_code		/* SizeOfRawData */
	.word	0x1000			/* PointerToRawData */
	.word	0, 0			/* relocations, line numbers */
	.hword	0, 0
	.word	0x60000020		/* code, execute, read */

	.ascii	".data\0\0\0"
	.word	pe_data_virtual_size
	.word	data_start
	.word	0x200			/* SizeOfRawData */
	.word	data_start		/* PointerToRawData */
	.word	0, 0
	.hword	0, 0
	.word	0xc0000040		/* initialised data, read, write */
section_table_end:
	mov	r0, r0
	mov	r0, r0

	.if	optional_header_end - optional_header - 0x90
	.error	"optional header must be 0x90 bytes"
	.endif
	.if	section_table_end - image_header - 0x138
	.error	"PE section table must end at 0x138"
	.endif



/* Extension table: one size entry and the end word. */
	.section .rodata.extension_table, "a"
	.balign	4
	.global	extension_table
extension_table:
	.word	6			/* entry length in words */
	.ascii	"KQSZ"			/* tag of the size entry */
	.word	size_word_offset	/* file offset of payload_size_word */
	.word	payload_extra_size
	.word	kernel_entry_offset
	.word	scratch_heap_size
	.word	0			/* end of the list */
