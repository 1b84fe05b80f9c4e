/*
 * Cache requests through the processor-type table.
 * Inputs: r4 kernel destination word (bit 0 caches_deferred_flag);
 * clean: r0 start, r1 end (exclusive). Kept: r4-r8, sp. Scratch: r0-r3, r9-r12, lr.
 * No stack, no memory but section_table.
 */
#include "lib/asm.h"
#include "startup/startup_defs.h"

	.syntax unified
	.arch	armv7-a
	.arm

	.section .text.s20_cache_enable, "ax"
	.global	caches_on_request
caches_on_request:
	mov	r12, #CPU_OP_ENABLE
	b	cpu_op_dispatch

	.section .text.s30_cache_dispatch, "ax"
/* r12 = slot offset; finds the first row whose match and mask fit MIDR. */
	.global	cpu_op_dispatch
cpu_op_dispatch:
	mrc	p15, 0, r9, c0, c0, 0		/* MIDR, kept for the routine */
	adr	r10, cpu_cache_ops_table
1:	ldmia	r10, {r2, r3}			/* match, mask */
	eor	r2, r2, r9
	tst	r2, r3
	addeq	pc, r10, r12
	add	r10, r10, #CPU_OPS_ROW_SIZE
	b	1b

	.global	cpu_cache_ops_table
cpu_cache_ops_table:
	.word	0x00000000, 0x00000000		/* every processor */
	mov	pc, lr
	mov	pc, lr
	mov	pc, lr

	.global	caches_off_request
caches_off_request:
	mov	r12, #CPU_OP_DISABLE
	b	cpu_op_dispatch

	.global	caches_clean_request
caches_clean_request:
	mov	r12, #CPU_OP_CLEAN
	b	cpu_op_dispatch
	.global	cache_clean_routines_end
cache_clean_routines_end:
