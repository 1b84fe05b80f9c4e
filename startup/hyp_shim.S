/*
 * Hypervisor shim: makes HYP transparent to SVC mode and serves HVC calls
 * from SVC mode (r0 = service, r1 = argument; only r0 changes).
 */
#include "lib/asm.h"
#include "startup/startup_defs.h"

	.syntax unified
	.arch	armv7-a
	.arch_extension virt
	.arm

#define HYP_SHIM_BAD_CALL	0x0badca11

	.section .text.s50_hyp_shim, "ax"

/* Acts only in HYP mode; keeps r0-r10 and uses r11 and r12 as scratch. */
	.global	hyp_shim_prepare
hyp_shim_prepare:
	mrs	r12, cpsr
	and	r12, r12, #MODE_MASK
	teq	r12, #MODE_HYP
	movne	pc, lr
	adr	r12, hyp_shim_vector_table
	hyp_vectors_aligned r12, r11
	mcr	p15, 4, r12, c12, c0, 0		/* HVBAR */
	mov	r12, #0
	mcr	p15, 4, r12, c1, c1, 0		/* HCR */
	mcr	p15, 4, r12, c1, c1, 2		/* HCPTR */
	mcr	p15, 4, r12, c1, c1, 3		/* HSTR */
	mcr	p15, 4, r12, c1, c0, 0		/* HSCTLR */
	mrc	p15, 4, r12, c1, c1, 1		/* HDCR: keep HPMN only */
	and	r12, r12, #0x1f
	mcr	p15, 4, r12, c1, c1, 1
	mrc	p15, 0, r12, c1, c0, 0		/* SCTLR */
	orr	r12, r12, #(1 << 5)		/* CP15BEN */
	bic	r12, r12, #((1 << 7) | (1 << 8))	/* ITD, SED */
	bic	r12, r12, #((1 << 19) | (1 << 20))	/* WXN, UWXN */
	mcr	p15, 0, r12, c1, c0, 0
	mrc	p15, 0, r12, c0, c0, 0		/* MIDR -> VPIDR */
	mcr	p15, 4, r12, c0, c0, 0
	mrc	p15, 0, r12, c0, c0, 5		/* MPIDR -> VMPIDR */
	mcr	p15, 4, r12, c0, c0, 5
	mrc	p15, 0, r12, c0, c1, 1		/* ID_PFR1 */
	tst	r12, #0xf0000000		/* GIC system registers? */
	moveq	pc, lr
	mrc	p15, 4, r12, c12, c9, 5		/* ICC_HSRE */
	orr	r12, r12, #0x9			/* SRE, Enable */
	mcr	p15, 4, r12, c12, c9, 5
	isb
	mrc	p15, 4, r12, c12, c9, 5
	tst	r12, #1
	moveq	pc, lr
	mov	r12, #0
	mcr	p15, 4, r12, c12, c11, 0	/* ICH_HCR */
	mov	pc, lr

/* r0 = new HYP vector base; returns the shim's result in r0. */
	.global	hyp_shim_set_vbar
hyp_shim_set_vbar:
	mov	r1, r0
	mov	r0, #0
	hvc	#0
	mov	pc, lr

/* r0 = target; runs it in HYP mode. */
	.global	hyp_shim_branch
hyp_shim_branch:
	mov	r1, r0
	mov	r0, #1
	hvc	#0
	b	.

	.balign	32
	.global	hyp_shim_vector_table
hyp_shim_vector_table:
	hyp_vector_copies ., hyp_shim_call

	.global	hyp_shim_call
hyp_shim_call:
	teq	r0, #0
	bne	1f
	mcr	p15, 4, r1, c12, c0, 0		/* service 0: HVBAR = r1 */
	eret
1:	teq	r0, #1
	bne	2f
	bx	r1				/* service 1: branch in HYP mode */
2:	ldr	r0, =HYP_SHIM_BAD_CALL
	eret
	.ltorg
