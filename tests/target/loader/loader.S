/*
 * Test loader: placed and started by QEMU's generic loader
 * (-device loader,file=loader.bin,addr=A,cpu-num=0). It reads the parameter
 * block appended to its binary, optionally copies a device tree, installs a
 * vector table and jumps to the image with the requested r0-r2 and mode.
 * It places nothing else: the image and any tree are placed by QEMU.
 *
 * Parameter block (little-endian words, at loader_params):
 *   0 magic 'VTLP'      4 entry address    8 r0    12 r1    16 r2
 *  20 mode: 0 = as reset, 0x10 user, 0x13 SVC, 0x1f System, 0x1a HYP
 *  24 CPSR bits ORed into the entry mode (e.g. 0xc0: IRQ and FIQ masked)
 *  28 tree source, 32 tree destination: when the source is not 0, the tree
 *     (fdt totalsize bytes) is copied there first
 *  36 vectors: 0 = VBAR (cores with the Security or Virtualization
 *     Extensions), 1 = a branch table copied to address 0 (RAM there under
 *     -M none; VBAR, where it exists, is 0 from reset), 2 = none
 *  40 r9 of the loader's own register bank at the jump: what an image entered
 *     in FIQ mode finds in r9 once it leaves FIQ mode
 *
 * The test script picks the vector placement: ID registers cannot tell
 * reliably whether VBAR exists (QEMU hides the Security Extensions of a core
 * without EL3). Every exception is reported
 * over semihosting and ends QEMU with status 0x70 + vector number, except the
 * one request below.
 *
 * User-mode entry: the image leaves user mode with the semihosting request
 * SVC 0x123456, r0 = 0x17 (enter SVC mode). QEMU serves semihosting only from
 * privileged modes, so from user mode it is an ordinary SVC exception; the
 * SVC vector serves it by returning to the caller in SVC mode (SPSR mode
 * field set to SVC, then an exception return), as a debug monitor would.
 *
 * Runs on ARMv4 and later: instructions of newer cores are only on paths
 * that the core's ID registers or mode select.
 */
	.syntax unified
	.arch	armv7-a
	.arch_extension virt
	.arch_extension sec
	.arm

#define PARAM_MAGIC	0x504c5456
#define P_ENTRY		4
#define P_R0		8
#define P_R1		12
#define P_R2		16
#define P_MODE		20
#define P_PSR		24
#define P_FDT_SRC	28
#define P_FDT_DST	32
#define P_VECTORS	36
#define P_R9		40

#define VECTORS_VBAR	0
#define VECTORS_AT_ZERO	1
#define VECTORS_NONE	2

#define MODE_MASK	0x1f
#define MODE_USR	0x10
#define MODE_SVC	0x13
#define MODE_HYP	0x1a
#define SCTLR_V		(1 << 13)
#define SEMIHOST_SVC_INSN 0xef123456
#define SEMIHOST_ENTER_SVC 0x17
#define SYS_WRITE0	0x04
#define SYS_EXIT_EXTENDED 0x20
#define ADP_STOPPED_APPLICATION_EXIT 0x20026
#define EXIT_BAD_PARAMS	0x7e

/* \reg = run-time address of \sym (PC-relative, inline literal). */
.macro	pcrel reg, sym
	ldr	\reg, 9001f
9000:	add	\reg, pc, \reg
	b	9002f
9001:	.word	\sym - (9000b + 8)
9002:
.endm

	.section .text.entry, "ax"
	.global	_start
_start:
	pcrel	sp, loader_stack_top
	pcrel	r4, loader_params
	ldr	r0, [r4]
	ldr	r1, =PARAM_MAGIC
	cmp	r0, r1
	beq	2f
	adr	r0, msg_bad_params
	mov	r1, #EXIT_BAD_PARAMS
	b	report_and_exit

	/* Device tree copy, byte-wise (any alignment). */
2:	ldr	r0, [r4, #P_FDT_SRC]
	ldr	r1, [r4, #P_FDT_DST]
	cmp	r0, #0
	beq	4f
	ldrb	r2, [r0, #4]			/* big-endian totalsize */
	ldrb	r3, [r0, #5]
	orr	r2, r3, r2, lsl #8
	ldrb	r3, [r0, #6]
	orr	r2, r3, r2, lsl #8
	ldrb	r3, [r0, #7]
	orr	r2, r3, r2, lsl #8
3:	subs	r2, r2, #1
	ldrbpl	r3, [r0], #1
	strbpl	r3, [r1], #1
	bpl	3b

4:	ldr	r0, [r4, #P_VECTORS]
	cmp	r0, #VECTORS_NONE
	blne	install_vectors

	/* Entry: r5 = entry CPSR mode and bits, r6 = address. */
	ldr	r5, [r4, #P_MODE]
	ldr	r6, [r4, #P_ENTRY]
	mrs	r7, cpsr
	and	r8, r7, #MODE_MASK
	cmp	r5, #0
	moveq	r5, r8				/* as reset */
	ldr	r0, [r4, #P_PSR]
	bic	r7, r7, #(MODE_MASK | 0xc0)	/* keep the rest of the CPSR */
	orr	r7, r7, r0
	orr	r7, r7, r5			/* r7 = entry CPSR */
	ldr	r0, [r4, #P_R0]
	ldr	r1, [r4, #P_R1]
	ldr	r2, [r4, #P_R2]
	ldr	r9, [r4, #P_R9]
	cmp	r8, #MODE_HYP
	beq	from_hyp
	msr	spsr_cxsf, r7			/* exception return into the entry mode */
	movs	pc, r6

from_hyp:
	cmp	r5, #MODE_HYP
	bne	1f
	msr	cpsr_c, r7			/* stay in HYP, masks as asked */
	mov	pc, r6
1:	msr	spsr_cxsf, r7			/* SPSR_hyp */
	msr	elr_hyp, r6
	eret

/* Makes the vector table live: r0 = 0: VBAR; 1: a copy at address 0. */
install_vectors:
	mrc	p15, 0, r1, c1, c0, 0
	bic	r1, r1, #SCTLR_V		/* low vectors */
	mcr	p15, 0, r1, c1, c0, 0
	adr	r2, vector_table
	cmp	r0, #VECTORS_AT_ZERO
	beq	1f
	mcr	p15, 0, r2, c12, c0, 0		/* VBAR */
	mov	pc, lr
1:	mov	r0, #0				/* 8 x "ldr pc, [pc, #0x18]", 8 handler addresses */
	ldr	r1, =0xe59ff018
	mov	r3, #0
2:	str	r1, [r0, r3, lsl #2]
	ldr	ip, [r2, r3, lsl #2]		/* "b handler" of vector_table */
	bic	ip, ip, #0xff000000
	tst	ip, #0x00800000
	orrne	ip, ip, #0xff000000		/* sign-extended word offset */
	add	ip, r2, ip, lsl #2
	add	ip, ip, r3, lsl #2
	add	ip, ip, #8			/* branch target */
	add	r1, r0, #0x20
	str	ip, [r1, r3, lsl #2]
	ldr	r1, =0xe59ff018
	add	r3, r3, #1
	cmp	r3, #8
	bne	2b
	mov	pc, lr

	.ltorg

	.align	5
vector_table:
	b	vec_reset
	b	vec_undef
	b	vec_svc
	b	vec_pabt
	b	vec_dabt
	b	vec_unused
	b	vec_irq
	b	vec_fiq

vec_reset:	mov	r12, #0
		b	unexpected
vec_undef:	mov	r12, #1
		b	unexpected
vec_pabt:	mov	r12, #3
		b	unexpected
vec_dabt:	mov	r12, #4
		b	unexpected
vec_unused:	mov	r12, #5
		b	unexpected
vec_irq:	mov	r12, #6
		b	unexpected
vec_fiq:	mov	r12, #7
		b	unexpected

/* The only exception served: enter-SVC request from user mode. */
vec_svc:
	str	r1, save_r1
	str	r2, save_r2
	mrs	r1, spsr
	and	r2, r1, #MODE_MASK
	cmp	r2, #MODE_USR
	cmpeq	r0, #SEMIHOST_ENTER_SVC
	bne	1f
	ldr	r1, [lr, #-4]
	ldr	r2, =SEMIHOST_SVC_INSN
	cmp	r1, r2
	bne	1f
	str	lr, save_lr
	mrs	r1, spsr
	str	r1, save_spsr
	adr	r1, msg_enter_svc		/* we are privileged now: semihosting works */
	mov	r0, #SYS_WRITE0
	svc	0x123456
	ldr	r1, save_spsr
	bic	r1, r1, #MODE_MASK
	orr	r1, r1, #MODE_SVC
	msr	spsr_cxsf, r1
	mov	r0, #SEMIHOST_ENTER_SVC
	ldr	r1, save_r1
	ldr	r2, save_r2
	ldr	lr, save_lr
	movs	pc, lr				/* back after the SVC, in SVC mode */
1:	ldr	r1, save_r1
	ldr	r2, save_r2
	mov	r12, #2
	/* fall through */

/* Reports vector r12 with lr, spsr and r0, then ends QEMU with 0x70 + r12. */
unexpected:
	mov	r9, lr
	mrs	r10, spsr
	mov	r11, r0
	pcrel	r1, loader_message		/* message buffer */
	mov	r8, r1
	adr	r0, msg_exception
	bl	copy_str
	add	r2, r12, #'0'
	strb	r2, [r1], #1
	adr	r0, msg_lr
	bl	copy_str
	mov	r0, r9
	bl	hex8
	adr	r0, msg_spsr
	bl	copy_str
	mov	r0, r10
	bl	hex8
	adr	r0, msg_r0
	bl	copy_str
	mov	r0, r11
	bl	hex8
	adr	r0, msg_newline
	bl	copy_str
	mov	r0, r8
	add	r1, r12, #0x70
	/* fall through */

/* Writes text r0 over semihosting and ends QEMU with status r1. */
report_and_exit:
	mov	r4, r1
	mov	r1, r0
	mov	r0, #SYS_WRITE0
	svc	0x123456
	adr	r1, exit_block
	str	r4, [r1, #4]
	mov	r0, #SYS_EXIT_EXTENDED
	svc	0x123456
1:	b	1b

/* Appends NUL-terminated r0 at r1 (r1 advanced, left on the NUL). */
copy_str:
	ldrb	r2, [r0], #1
	strb	r2, [r1], #1
	cmp	r2, #0
	bne	copy_str
	sub	r1, r1, #1
	mov	pc, lr

/* Appends r0 as 8 hex digits at r1 (r1 advanced, NUL stored after them). */
hex8:
	mov	r3, #8
1:	mov	r2, r0, lsr #28
	cmp	r2, #10
	addlo	r2, r2, #'0'
	addhs	r2, r2, #('a' - 10)
	strb	r2, [r1], #1
	mov	r0, r0, lsl #4
	subs	r3, r3, #1
	bne	1b
	strb	r3, [r1]
	mov	pc, lr

	.ltorg
	.align	2
save_r1:	.word	0
save_r2:	.word	0
save_lr:	.word	0
save_spsr:	.word	0
exit_block:	.word	ADP_STOPPED_APPLICATION_EXIT, 0

	.balign	4
msg_bad_params:	.asciz	"LOADER error=bad-parameter-block\n"
	.balign	4
msg_enter_svc:	.asciz	"LOADER served=enter-svc\n"
	.balign	4
msg_exception:	.asciz	"LOADER exception="
	.balign	4
msg_lr:		.asciz	" lr="
	.balign	4
msg_spsr:	.asciz	" spsr="
	.balign	4
msg_r0:		.asciz	" r0="
	.balign	4
msg_newline:	.asciz	"\n"
	.align	4
