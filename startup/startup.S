/*
 * Start-up sequence: from the boot loader's jump (image_entry) or the EFI
 * stub's re-entry (enter_from_uefi) to the kernel. Straight-line, no return;
 * every address is formed relative to the instruction that uses it.
 *
 * Registers kept along the sequence (the cache routines and the shim keep them):
 *   r4  kernel destination; bit 0 is caches_deferred_flag
 *   r6  move distance (move_image_up only)
 *   r7  machine type
 *   r8  device-tree address
 *   sp  top of startup_stack of the image as it runs
 * boot_mode_record is the SPSR of the mode the sequence runs in.
 * image_entry keeps the entry record and the tree in r5 and r6 up to the mode
 * change: r8-r12 are banked in FIQ mode.
 */
#include "lib/asm.h"
#include "startup/startup_defs.h"

	.syntax unified
	.arch	armv7-a
	.arch_extension virt
	.arm

	.section .text.s10_entry, "ax"

/* Read the unaligned little-endian payload_size_word into \dst (uses \tmp, \ptr). */
.macro	load_kernel_size dst, ptr, tmp
	adr	\ptr, layout_size_word
	ldr	\tmp, [\ptr]
	add	\ptr, \ptr, \tmp
	ldrb	\dst, [\ptr]
	ldrb	\tmp, [\ptr, #1]
	orr	\dst, \dst, \tmp, lsl #8
	ldrb	\tmp, [\ptr, #2]
	orr	\dst, \dst, \tmp, lsl #16
	ldrb	\tmp, [\ptr, #3]
	orr	\dst, \dst, \tmp, lsl #24
.endm

/* \dst = top of startup_stack (run time). */
.macro	load_stack_top dst, tmp
	adr	\tmp, layout_stack_top
	ldr	\dst, [\tmp]
	add	\dst, \dst, \tmp
.endm

	.global	image_entry
	.type	image_entry, %function
image_entry:
	mrs	r5, cpsr			/* entry record */
	bl	hyp_shim_prepare		/* keeps r0-r10 */
	mov	r7, r1				/* machine type */
	mov	r6, r2				/* device-tree address */
	tst	r5, #3				/* user mode? */
	bne	1f
	mov	r0, #SEMIHOST_ENTER_SVC
	svc	SEMIHOST_SVC
1:	mrs	r0, cpsr
	and	r1, r0, #MODE_MASK
	teq	r1, #MODE_HYP
	beq	2f
	msr	cpsr_c, #SVC_CONTROL		/* SVC, IRQ and FIQ masked */
	b	3f
2:	bic	r0, r0, #MODE_MASK		/* leave HYP by an exception return */
	orr	r0, r0, #SVC_CONTROL
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0			/* SPSR_hyp */
	adr	r0, 3f
	msr	elr_hyp, r0
	eret
3:	msr	spsr_cxsf, r5			/* boot_mode_record */
	mov	r8, r6				/* device-tree address */
	mov	r0, pc
	and	r0, r0, #MEMORY_START_ALIGN	/* candidate memory start */
	load_stack_top sp, r1
	mov	r1, r8
	bl	find_memory_start
	add	r4, r0, #KERNEL_ENTRY_OFFSET
	ldr	r0, layout_deferral_limit
limit_base:
	add	r0, pc, r0			/* deferral limit */
	mov	r1, pc
	cmp	r1, r4
	bhs	4f				/* destination at or below the code */
	cmp	r4, r0
	bhs	4f				/* destination at or above the limit */
	orr	r4, r4, #1			/* caches_deferred_flag */
	b	placement_check
4:	bl	caches_on_request

	.global	placement_check
placement_check:
	load_stack_top sp, r1
	load_kernel_size r5, r0, r1
	bic	r0, r4, #1
	adds	r1, r0, r5
	bcs	size_word_refused		/* the kernel would pass the top of memory */
	add	r1, sp, #NO_MOVE_BOUND
	cmp	r0, r1
	bhs	fix_address_table		/* destination above stack, heap and table */
	add	r0, r0, r5
	adr	r1, fix_address_table
	cmp	r0, r1
	bls	fix_address_table		/* kernel ends below what must survive */

	.global	move_image_up
move_image_up:
	adds	r9, r0, #MOVE_MARGIN
	bcs	size_word_refused
	bic	r9, r9, #0xff			/* target T */
	adr	r10, placement_check
	bic	r10, r10, #31			/* source S */
	/*
	 * The copy runs from memory_window, the one place sure to be executable
	 * once the caches are on: with its bss, stack and heap it must end there.
	 */
	sub	r1, sp, r10
	add	r1, r1, #SCRATCH_HEAP_SIZE
	adds	r1, r1, r9			/* heap end of the copy */
	bcs	size_word_refused
	memory_window_start r2, r4
	sub	r1, r1, r2
	cmp	r1, #WINDOW_SIZE
	bhi	size_word_refused
	mrs	r0, spsr
	and	r0, r0, #MODE_MASK
	teq	r0, #MODE_HYP
	bne	1f
	ldr	r0, layout_shim_vectors
shim_base:
	add	r0, pc, r0
	hyp_vectors_aligned r0, r1
	sub	r0, r0, r10
	add	r0, r0, r9			/* the copy's hyp_shim_vector_table */
	bl	hyp_shim_set_vbar		/* changes r0 and r1 only */
1:	adr	r0, layout_image_end
	ldr	r1, [r0]
	add	r0, r0, r1			/* image end */
	sub	r0, r0, r10
	add	r0, r0, #31
	bic	r0, r0, #31			/* length N */
	mov	r11, r10			/* lowest source block */
	add	r10, r10, r0			/* source end */
	add	r9, r9, r0			/* target end */
2:	ldmdb	r10!, {r0-r3, r5, r6, r12, lr}
	stmdb	r9!, {r0-r3, r5, r6, r12, lr}
	cmp	r10, r11
	bhi	2b
	sub	r6, r9, r10			/* distance T - S */
	mov	r0, r9
	add	r1, sp, r6
	bl	caches_clean_request
	adr	r0, placement_check
	add	r0, r0, r6
	mov	pc, r0				/* continue in the copy */

/* A size word that no placement can satisfy: the payload is damaged. */
size_word_refused:
	ldr	r0, layout_corrupt_text
corrupt_base:
	add	r0, pc, r0
	bl	halt_with_message

	.global	fix_address_table
fix_address_table:
	adr	r0, layout_words
	ldmia	r0, {r1-r3, r10, r11}		/* link address, bss, address table */
	subs	r1, r0, r1			/* load offset */
	add	r2, r2, r1
	add	r3, r3, r1
	beq	2f
	add	r10, r10, r1
	add	r11, r11, r1
1:	ldr	r12, [r10]
	add	r12, r12, r1
	str	r12, [r10], #4
	cmp	r10, r11
	blo	1b
2:	mov	r0, #0
	mov	r1, #0
	mov	r10, #0
	mov	r11, #0
3:	sub	r12, r3, r2
	cmp	r12, #16
	stmiahs	r2!, {r0, r1, r10, r11}
	bhs	3b
4:	cmp	r2, r3
	strlo	r0, [r2], #4
	blo	4b

	.global	decompress_and_handoff
decompress_and_handoff:
	tst	r4, #1
	beq	1f
	bic	r4, r4, #1
	bl	caches_on_request
1:	mov	r0, r4
	mov	r1, sp
	add	r2, sp, #SCRATCH_HEAP_SIZE
	mov	r3, r7
	bl	decompress_payload
	load_kernel_size r5, r0, r1
	mov	r0, r4
	add	r1, r4, r5
	bl	caches_clean_request
	bl	caches_off_request
	mrs	r0, spsr
	and	r0, r0, #MODE_MASK
	teq	r0, #MODE_HYP
	bne	enter_payload_far
	ldr	r0, layout_handoff_vectors
handoff_base:
	add	r0, pc, r0
	hyp_vectors_aligned r0, r1
	bl	hyp_shim_set_vbar
	hvc	#0
5:	b	5b
enter_payload_far:
	b	enter_payload

	.balign	4
	.global	layout_words
layout_words:
	.word	layout_words			/* 0: own link address */
	.word	bss_start			/* 1 */
	.word	bss_end				/* 2 */
	.word	address_table			/* 3 */
	.word	address_table_end		/* 4 */
layout_stack_top:
	.word	stack_top - .			/* 5: from this word */
layout_image_end:
	.word	image_end - layout_stack_top	/* 6: from word 5 */
layout_deferral_limit:
	.word	bss_end + DEFERRAL_MARGIN - (limit_base + 8)	/* 7: from the add */
layout_size_word:
	.word	payload_size_word - .		/* 8: from this word */
layout_shim_vectors:
	.word	hyp_shim_vector_table - (shim_base + 8)
layout_handoff_vectors:
	.word	handoff_vector_table - (handoff_base + 8)
layout_corrupt_text:
	.word	xz_corrupt_message - (corrupt_base + 8)

/*
 * Hand-off, HYP vectors and the UEFI re-entry: after the cache routines, so
 * that enter_from_uefi can clean from cpu_op_dispatch to its own end.
 */
	.section .text.s40_handoff, "ax"
	.balign	32
	.global	handoff_vector_table
handoff_vector_table:
	hyp_vector_copies hyp_mmu_off_then_enter, enter_payload

	.global	enter_payload
enter_payload:
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4

	.global	hyp_mmu_off_then_enter
hyp_mmu_off_then_enter:
	mrc	p15, 4, r0, c1, c0, 0		/* HSCTLR */
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	mcr	p15, 4, r0, c1, c0, 0
	isb
	b	enter_payload

/*
 * r0 = kernel destination, r1 = device tree, r2 = its size. Does not return.
 */
	.global	enter_from_uefi
	.type	enter_from_uefi, %function
enter_from_uefi:
	mov	r4, r0
	mov	r8, r1
	mov	r5, r2
	/*
	 * In HYP mode the cache routines' CP15 barrier operations are enabled by
	 * HSCTLR.CP15BEN, not by SCTLR's bit, and the firmware may leave it clear.
	 */
	mrs	r0, cpsr
	and	r0, r0, #MODE_MASK
	teq	r0, #MODE_HYP
	bne	5f
	mrc	p15, 4, r0, c1, c0, 0		/* HSCTLR */
	orr	r0, r0, #HSCTLR_CP15BEN
	mcr	p15, 4, r0, c1, c0, 0
	isb
5:	ldr	r0, uefi_clean_start
uefi_base:
	add	r0, pc, r0			/* cpu_op_dispatch */
	adr	r1, enter_from_uefi_end
	bl	caches_clean_request
	mrs	r0, cpsr
	msr	spsr_cxsf, r0			/* boot_mode_record */
	and	r1, r0, #MODE_MASK
	teq	r1, #MODE_HYP
	beq	1f
	mrc	p15, 0, r0, c1, c0, 0		/* SCTLR */
	tst	r0, #SCTLR_M
	orreq	r4, r4, #1			/* enable after the bss clear */
	b	3f
1:	mrc	p15, 4, r0, c1, c0, 0		/* HSCTLR */
	tst	r0, #SCTLR_M
	beq	2f
	bic	r0, r0, #HSCTLR_TE		/* HYP exceptions in A32 state */
	mcr	p15, 4, r0, c1, c0, 0
	adr	r0, handoff_vector_table
	hyp_vectors_aligned r0, r1
	mcr	p15, 4, r0, c12, c0, 0		/* HVBAR */
	isb
	b	3f
2:	bl	hyp_shim_prepare
	mrs	r0, cpsr
	bic	r0, r0, #MODE_MASK
	orr	r0, r0, #SVC_CONTROL
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0			/* SPSR_hyp */
	adr	r0, 4f
	msr	elr_hyp, r0
	eret
4:	mov	r0, #MODE_HYP
	msr	spsr_cxsf, r0			/* boot_mode_record: enter the kernel in HYP */
	orr	r4, r4, #1
3:	mov	r0, r8
	add	r1, r8, r5
	bl	caches_clean_request
	ldr	sp, uefi_stack_top
uefi_sp_base:
	add	sp, pc, sp
	mvn	r7, #0				/* machine type 0xFFFFFFFF */
	b	fix_address_table
uefi_clean_start:
	.word	cpu_op_dispatch - (uefi_base + 8)
uefi_stack_top:
	.word	stack_top - (uefi_sp_base + 8)
enter_from_uefi_end:
	.size	enter_from_uefi, . - enter_from_uefi
