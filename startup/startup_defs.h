/* Constants of the start-up code, shared by its assembly files. */
#pragma once

#define MODE_MASK		0x1f
#define MODE_HYP		0x1a
#define MODE_SVC		0x13
#define SVC_CONTROL		0xd3		/* SVC mode, IRQ and FIQ masked, A32 */
#define PSR_A_BIT		0x100
#define PSR_I_BIT		0x80
#define PSR_F_BIT		0x40

#define SCTLR_M			(1 << 0)
#define SCTLR_C			(1 << 2)
#define HSCTLR_TE		(1 << 30)

#define SEMIHOST_SVC		0x123456
#define SEMIHOST_ENTER_SVC	0x17

#define MEMORY_START_ALIGN	0xf8000000	/* 128 MiB */
#define KERNEL_ENTRY_OFFSET	0x8000
#define SCRATCH_HEAP_SIZE	0x10000
#define NO_MOVE_BOUND		0x14000		/* heap and section table above the stack top */
#define MOVE_MARGIN		0x900
#define DEFERRAL_MARGIN		0x103ff8	/* 1 MiB + 16 KiB - 8 above the bss end */

/* section_table and memory_window, from the kernel destination. */
#define SECTION_TABLE_SIZE	0x4000
#define WINDOW_ALIGN_SHIFT	18		/* memory_window starts on 256 KiB */
#define WINDOW_SIZE		0x10000000
#define HSCTLR_CP15BEN		(1 << 5)

/* Slot offsets in a cpu_cache_ops_table row. */
#define CPU_OP_ENABLE		8
#define CPU_OP_DISABLE		12
#define CPU_OP_CLEAN		16
#define CPU_OPS_ROW_SIZE	20

#ifdef __ASSEMBLER__
/* \dst = start of memory_window for the kernel destination word \dest (bit 0 ignored). */
.macro	memory_window_start dst, dest
	sub	\dst, \dest, #SECTION_TABLE_SIZE
	mov	\dst, \dst, lsr #WINDOW_ALIGN_SHIFT
	mov	\dst, \dst, lsl #WINDOW_ALIGN_SHIFT
.endm

/*
 * HVBAR ignores address bits 4-0, and the image runs at any 4-byte-aligned
 * address. A HYP vector table is therefore laid out eight times, copy t at
 * 36 * t bytes from the first, so that exactly one copy starts on a 32-byte
 * boundary wherever the image runs.
 */
#define HYP_VECTOR_COPIES	8

/* Eight copies of a HYP vector table; every vector but two branches to itself. */
.macro	hyp_vector_copies hvc_in_hyp, hyp_trap
	.rept	HYP_VECTOR_COPIES
	b	.				/* not used */
	b	.				/* undefined instruction */
	b	\hvc_in_hyp			/* HVC in HYP mode */
	b	.				/* prefetch abort */
	b	.				/* data abort */
	b	\hyp_trap			/* HYP trap: HVC from SVC mode */
	b	.				/* IRQ */
	b	.				/* FIQ */
	b	.				/* step to the next copy */
	.endr
.endm

/* \reg: run-time address of the first copy -> that of the aligned one (\tmp scratch). */
.macro	hyp_vectors_aligned reg, tmp
	rsb	\tmp, \reg, #0
	and	\tmp, \tmp, #28		/* 4t: bytes up to the next 32-byte boundary */
	add	\reg, \reg, \tmp, lsl #3	/* + 32t */
	add	\reg, \reg, \tmp		/* + 4t */
.endm
#endif
