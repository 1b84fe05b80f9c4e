/*
 * Probe kernel entry. Records what the kernel received before anything else
 * touches a register: r0, r1, r2, the entry address, CPSR, then SCTLR (HSCTLR
 * in HYP mode). Position independent; ARMv4-safe (no BX, no movw/movt).
 */
	.syntax unified
	.arm

	.section .text.entry, "ax"
	.global	_start
	.type	_start, %function
_start:
	sub	ip, pc, #8			/* entry address: this instruction */
	mrs	lr, cpsr
	ldr	r3, .Lrecord_offset
.Lrecord_base:
	add	r3, pc, r3
	/* Record layout (see probe.cpp): r0, r1, r2, entry (ip), cpsr (lr). */
	stmia	r3, {r0, r1, r2, ip, lr}

	/* System control register; none in user mode (no CP15 access there). */
	and	r0, lr, #0x1f
	mov	r1, #0
	cmp	r0, #0x10
	beq	1f
	cmp	r0, #0x1a
	mrceq	p15, 4, r1, c1, c0, 0		/* HSCTLR */
	mrcne	p15, 0, r1, c1, c0, 0		/* SCTLR */
1:	str	r1, [r3, #20]

	/* Virtual count at entry, on cores with the generic timer: under
	 * -icount shift=4 it is the number of instructions since reset. */
	mov	r0, #0
	mov	r1, #0
	mov	r2, #0
	and	ip, lr, #0x1f
	cmp	ip, #0x10
	beq	3f
	mrc	p15, 0, ip, c0, c0, 0		/* MIDR: CPUID scheme? */
	and	ip, ip, #0x000f0000
	cmp	ip, #0x000f0000
	bne	3f
	mrc	p15, 0, ip, c0, c1, 1		/* ID_PFR1: generic timer? */
	tst	ip, #0x000f0000
	beq	3f
	.inst	0xec510f1e			/* mrrc p15, 1, r0, r1, c14: CNTVCT */
	mov	r2, #1
3:	add	ip, r3, #24
	stmia	ip, {r0, r1, r2}

	ldr	sp, .Lstack_offset
.Lstack_base:
	add	sp, pc, sp
	mov	r0, r3
	bl	probe_main
2:	b	2b

	.align	2
.Lrecord_offset:
	.word	probe_record - (.Lrecord_base + 8)
.Lstack_offset:
	.word	probe_stack_top - (.Lstack_base + 8)
	.size	_start, . - _start

/* uint32_t semihost_call(uint32_t op, const void* arg): Arm semihosting, A32. */
	.section .text.semihost_call, "ax"
	.global	semihost_call
	.hidden	semihost_call
	.type	semihost_call, %function
semihost_call:
	svc	0x123456
	mov	pc, lr
	.size	semihost_call, . - semihost_call
