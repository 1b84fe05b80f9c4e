/*
 * PE32 header of the test applications: DOS stub with e_lfanew, COFF header,
 * optional header and two sections (.text at 0x1000, .data after it). File
 * offsets equal RVAs; no relocation directory (the code is position
 * independent). Sizes come from app.ld.
 */
	.syntax unified
	.section .text.header, "a"
	.global	pe_image_header
pe_image_header:
	.ascii	"MZ"
	.fill	0x3a, 1, 0
	.word	pe_header - pe_image_header	/* e_lfanew */

pe_header:
	.ascii	"PE\0\0"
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
	.word	pe_data_raw_size	/* SizeOfInitializedData */
	.word	0			/* SizeOfUninitializedData */
	.word	efi_main		/* AddressOfEntryPoint */
	.word	0x1000			/* BaseOfCode */
	.word	data_start		/* BaseOfData */
	.word	0			/* ImageBase */
	.word	0x1000			/* SectionAlignment */
	.word	0x200			/* FileAlignment */
	.hword	0, 0, 1, 0, 0, 0	/* OS, image and subsystem versions */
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

	.ascii	".text\0\0\0"
	.word	pe_size_of_code		/* VirtualSize */
	.word	0x1000			/* VirtualAddress */
	.word	pe_size_of_code		/* SizeOfRawData */
	.word	0x1000			/* PointerToRawData */
	.word	0, 0
	.hword	0, 0
	.word	0x60000020		/* code, execute, read */

	.ascii	".data\0\0\0"
	.word	pe_data_virtual_size
	.word	data_start
	.word	pe_data_raw_size
	.word	data_start
	.word	0, 0
	.hword	0, 0
	.word	0xc0000040		/* initialised data, read, write */

	.if	optional_header_end - optional_header - 0x90
	.error	"optional header must be 0x90 bytes"
	.endif
