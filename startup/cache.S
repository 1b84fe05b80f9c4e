/*
 * Cache and MMU control through the processor-type table.
 *
 * Requests (entered by BL, return through lr):
 *   caches_on_request     r4 = kernel destination word (flag clear)
 *   caches_off_request    -
 *   caches_clean_request  r0 = start, r1 = end (exclusive), r4 = kernel
 *                         destination word, bit 0 = caches_deferred_flag
 * Kept: r4-r8, sp. Scratch: r0-r3, r9-r12, lr. No stack; the only memory
 * touched is section_table and the block that caches_clean_v4 reads.
 * cpu_op_dispatch takes the slot offset in r12 and leaves MIDR in r9.
 *
 * Every routine runs on the cores whose row reaches it and uses only their
 * instructions: no BX (ARMv4), no ISB/DSB instruction outside the paths that
 * ARMv7 alone takes; returns are MOV PC, LR.
 */
#include "lib/asm.h"
#include "startup/startup_defs.h"

	.syntax unified
	.arch	armv7-a
	.arm

#define DEFERRED		1		/* caches_deferred_flag in r4 */
#define SECTION_SHIFT		20
#define WINDOW_SIZE_MASK	0xf0000000	/* (B - W) below 256 MiB */
#define SECTION_AP_FULL		0xc00		/* AP = 0b11 */
#define SECTION_OUTSIDE		0x012		/* section, bit 4; not C, not B */
#define WINDOW_V4		0x01e		/* section, bit 4, C, B */
#define WINDOW_V7		0x00e		/* section, C, B, executable */

#define SCTLR_W			(1 << 3)
#define SCTLR_A			(1 << 1)
#define SCTLR_CP15BEN		(1 << 5)
#define SCTLR_U			(1 << 22)
#define SCTLR_TRE		(1 << 28)
#define SCTLR_MCW		0xd		/* M, C, W */
#define SCTLR_ON_V4		0x5030		/* RR, I, bits 5-4 */
#define SCTLR_ON_FA526		0x1000		/* I */
#define SCTLR_ON_V7_HI		0x00405000	/* U, RR, I */
#define SCTLR_ON_V7_LO		0x3c		/* bits 5-2 (CP15BEN, C, ...) */
#define SCTLR_ON_MPU940_HI	0x1000		/* I */
#define SCTLR_ON_MPU940_LO	0x2d		/* P, D, bits 3 and 5 */
#define SCTLR_ON_MPU740		0xd		/* P, cache, write buffer */
#define TTBCR_EAE		0x80000000
#define TTBCR_PD0_N		0x17
#define ID_MMFR0_VMSA		0xf
#define ID_ISAR4_BARRIERS	0xf0000		/* DMB, DSB, ISB instructions */
#define ID_MMFR1_L1_HARVARD_ALL	0xf0000
#define MPU_REGION_4G		0x3f		/* base 0, 4 GiB, enabled */
#define MPU_REGION7_BIT		0x80
#define MPU_REGION7_AP_FULL	0xc000
#define CTR_DMINLINE_SHIFT	16
#define CLEAN_V4_BLOCK		0x10000
#define CLEAN_V4_STEP		32

/* CP15 write, opc1 0; operations that ignore the value are given 0. */
.macro	cp15_w crn, crm, op2, reg
	mcr	p15, 0, \reg, \crn, \crm, \op2
.endm

/* ----------------------------------------------------------------------- */
/* Enable routines, build_section_map and mmu_switch_on: before the dispatcher. */

	.section .text.s20_cache_enable, "ax"
	.balign	32

	.global	caches_on_request
caches_on_request:
#ifdef VOREK_NO_CACHE_ENABLE
	mov	pc, lr				/* benchmark images: decompress with caches off */
#endif
	mov	r12, #CPU_OP_ENABLE
	b	cpu_op_dispatch

/*
 * r0 = new SCTLR value, r3 = section_table. Turns translation on with every
 * domain manager; the SCTLR write, its read-back and the return share one
 * aligned 32-byte block. The image runs at any 4-byte alignment, so the
 * three instructions stand twice, 16 bytes apart: the first copy fits in one
 * run-time block unless it starts more than 20 bytes into it, and then the
 * second one does. Uses r1 and r2.
 */
	.global	mmu_switch_on
mmu_switch_on:
	orr	r0, r0, #SCTLR_MCW
	cp15_w	c2, c0, 0, r3			/* TTBR0 */
	mvn	r1, #0				/* 0xffffffff */
	cp15_w	c3, c0, 0, r1			/* DACR */
	adr	r1, 1f
	and	r2, r1, #31
	cmp	r2, #20
	addhi	r1, r1, #16
	mov	pc, r1
	.balignl 32, 0xe1a00000			/* mov r0, r0 */
1:	cp15_w	c1, c0, 0, r0			/* SCTLR */
	mrc	p15, 0, r0, c1, c0, 0
	sub	pc, lr, r0, lsr #32		/* completes after the read */
	.balignl 16, 0xe1a00000
	cp15_w	c1, c0, 0, r0			/* the same, 16 bytes on */
	mrc	p15, 0, r0, c1, c0, 0
	sub	pc, lr, r0, lsr #32

/* SCTLR A off, U on; then as caches_on_v4. */
	.global	caches_on_v6
caches_on_v6:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	cp15_w	c1, c0, 0, r0
	/* fall through */

	.global	caches_on_v4
caches_on_v4:
	mov	r12, lr
	mov	r1, #WINDOW_V4
	bl	build_section_map
	mov	r0, #0
	cp15_w	c7, c10, 4, r0			/* drain write buffer */
	cp15_w	c8, c7, 0, r0			/* invalidate TLBs */
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #(SCTLR_ON_V4 & 0xff00)
	orr	r0, r0, #(SCTLR_ON_V4 & 0x00ff)
	bl	mmu_switch_on
	mov	r0, #0
	cp15_w	c8, c7, 0, r0			/* invalidate TLBs */
	mov	pc, r12

	.global	caches_on_fa526
caches_on_fa526:
	mov	r12, lr
	mov	r1, #WINDOW_V4
	bl	build_section_map
	mov	r0, #0
	cp15_w	c7, c7, 0, r0			/* invalidate both caches */
	cp15_w	c7, c10, 4, r0			/* drain write buffer */
	cp15_w	c8, c7, 0, r0			/* invalidate TLBs */
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #SCTLR_ON_FA526
	bl	mmu_switch_on
	mov	r0, #0
	cp15_w	c8, c7, 0, r0
	mov	pc, r12

/*
 * CPUID scheme: caches on, and the MMU only when ID_MMFR0 reports a VMSA.
 * Row 18 also holds ARMv6 cores (ARM1176, ARM11 MPCore): they have neither
 * CP15BEN nor the ISB instruction, so that step needs ID_ISAR4's barriers.
 */
	.global	caches_on_v7
caches_on_v7:
	mrc	p15, 0, r0, c1, c0, 0
	tst	r0, #SCTLR_CP15BEN
	bne	1f
	mrc	p15, 0, r1, c0, c2, 4		/* ID_ISAR4 */
	tst	r1, #ID_ISAR4_BARRIERS		/* none on ARMv6: no CP15BEN, no ISB */
	beq	1f
	orr	r0, r0, #SCTLR_CP15BEN
	cp15_w	c1, c0, 0, r0
	isb
1:	mov	r12, lr
	mrc	p15, 0, r11, c0, c1, 4		/* ID_MMFR0 */
	ands	r11, r11, #ID_MMFR0_VMSA	/* r11 != 0: MMU */
	movne	r1, #WINDOW_V7
	blne	build_section_map		/* keeps r11, r12 */
	mov	r2, #0
	cp15_w	c7, c10, 4, r2			/* DSB */
	cmp	r11, #0
	mcrne	p15, 0, r2, c8, c7, 0		/* invalidate unified TLB */
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_TRE
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #(SCTLR_ON_V7_HI & 0x00ff0000)
	orr	r0, r0, #(SCTLR_ON_V7_HI & 0x0000ff00)
	orr	r0, r0, #SCTLR_ON_V7_LO
	beq	2f
	orr	r0, r0, #SCTLR_M
	mrc	p15, 0, r1, c2, c0, 2		/* TTBCR */
	cp15_w	c2, c0, 0, r3			/* TTBR0 */
	mvn	r9, #2				/* 0xfffffffd */
	cp15_w	c3, c0, 0, r9			/* DACR */
	bic	r1, r1, #TTBCR_EAE
	bic	r1, r1, #TTBCR_PD0_N
	cp15_w	c2, c0, 2, r1			/* TTBCR */
2:	cp15_w	c7, c5, 4, r2			/* instruction barrier */
	cp15_w	c1, c0, 0, r0			/* SCTLR */
	mrc	p15, 0, r0, c1, c0, 0
	cp15_w	c7, c5, 4, r2
	mov	pc, r12

/* Protection region 7 over 4 GiB on both sides; both caches and write buffer. */
	.global	caches_on_mpu940
caches_on_mpu940:
	mov	r0, #MPU_REGION_4G
	cp15_w	c6, c7, 0, r0			/* data region 7 */
	cp15_w	c6, c7, 1, r0			/* instruction region 7 */
	mov	r0, #MPU_REGION7_BIT
	cp15_w	c2, c0, 0, r0			/* data cacheable */
	cp15_w	c2, c0, 1, r0			/* instruction cacheable */
	cp15_w	c3, c0, 0, r0			/* bufferable */
	mov	r0, #MPU_REGION7_AP_FULL
	cp15_w	c5, c0, 1, r0			/* instruction access */
	cp15_w	c5, c0, 0, r0			/* data access */
	mov	r0, #0
	cp15_w	c7, c10, 4, r0			/* drain write buffer */
	cp15_w	c7, c5, 0, r0			/* invalidate I-cache */
	cp15_w	c7, c6, 0, r0			/* invalidate D-cache */
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #SCTLR_ON_MPU940_HI
	orr	r0, r0, #SCTLR_ON_MPU940_LO
	cp15_w	c1, c0, 0, r0
	mov	r0, #0
	cp15_w	c7, c5, 0, r0
	cp15_w	c7, c6, 0, r0
	mov	pc, lr

/* Protection region 7 over 4 GiB; unified cache and write buffer. */
	.global	caches_on_mpu740
caches_on_mpu740:
	mov	r0, #MPU_REGION_4G
	cp15_w	c6, c7, 0, r0
	mov	r0, #MPU_REGION7_BIT
	cp15_w	c2, c0, 0, r0			/* cacheable */
	cp15_w	c3, c0, 0, r0			/* bufferable */
	mov	r0, #MPU_REGION7_AP_FULL
	cp15_w	c5, c0, 0, r0
	mov	r0, #0
	cp15_w	c7, c0, 0, r0			/* invalidate cache */
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #SCTLR_ON_MPU740
	cp15_w	c1, c0, 0, r0
	mov	r0, #0
	cp15_w	c7, c0, 0, r0
	mov	pc, lr

/*
 * r4 = kernel destination word, r1 = window attribute (0x01e or 0x00e).
 * Writes section_table, returns its address in r3. Uses r0-r2, r9, r10 only.
 */
	.global	build_section_map
build_section_map:
	sub	r3, r4, #SECTION_TABLE_SIZE
	mov	r3, r3, lsr #14
	mov	r3, r3, lsl #14			/* T */
	memory_window_start r9, r4		/* W */
	orr	r1, r1, #SECTION_AP_FULL	/* window entry bits */
	mov	r0, #0				/* section base B */
	mov	r2, r3
1:	cmp	r0, r9				/* ne: below the window */
	subhs	r10, r0, r9
	tsths	r10, #WINDOW_SIZE_MASK		/* eq: W <= B < W + 256 MiB */
	orreq	r10, r0, r1
	orrne	r10, r0, #SECTION_AP_FULL
	orrne	r10, r10, #SECTION_OUTSIDE
	str	r10, [r2], #4
	adds	r0, r0, #(1 << SECTION_SHIFT)
	bne	1b				/* until B wraps: 4096 entries */
	/*
	 * The MiB holding this routine and the one after it (none past the
	 * top of the table). The MiB of placement_check, the first code that
	 * runs once translation is on, is forced too: it differs from these
	 * only when the start-up code straddles a MiB boundary.
	 */
	ldr	r0, bsm_first_code
bsm_anchor:
	add	r0, pc, r0
	mov	r0, r0, lsr #SECTION_SHIFT
	orr	r10, r1, r0, lsl #SECTION_SHIFT
	str	r10, [r3, r0, lsl #2]
	adr	r0, build_section_map
	mov	r0, r0, lsr #SECTION_SHIFT	/* k */
	orr	r10, r1, r0, lsl #SECTION_SHIFT
	str	r10, [r3, r0, lsl #2]
	add	r0, r0, #1
	cmp	r0, #(1 << (32 - SECTION_SHIFT))
	orrlo	r10, r1, r0, lsl #SECTION_SHIFT
	strlo	r10, [r3, r0, lsl #2]
	mov	pc, lr
bsm_first_code:
	.word	placement_check - (bsm_anchor + 8)

/* ----------------------------------------------------------------------- */
/*
 * Dispatcher, table, disable and clean routines: one stretch up to the
 * hand-off code, cleaned by address on the UEFI road.
 */
	.section .text.s30_cache_dispatch, "ax"

/* r12 = slot offset; jumps into the slot of the first row that fits MIDR. */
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

.macro	cpu_row match, mask, enable, disable, clean
	.word	\match, \mask
	cpu_slot \enable
	cpu_slot \disable
	cpu_slot \clean
.endm
.macro	cpu_slot routine
	.ifc	\routine, return
	mov	pc, lr
	.else
	b	\routine
	.endif
.endm

	.balign	4
	.global	cpu_cache_ops_table
cpu_cache_ops_table:
	cpu_row	0x41000000, 0xff00f000, return, return, return
	cpu_row	0x41007000, 0xfff8fe00, return, return, return
	cpu_row	0x41807200, 0xffffff00, caches_on_v4, caches_off_v4, return
	cpu_row	0x41007400, 0xff00ff00, caches_on_mpu740, caches_off_mpu740, caches_clean_mpu740
	cpu_row	0x41009400, 0xff00ff00, caches_on_mpu940, caches_off_mpu940, caches_clean_mpu940
	cpu_row	0x41069260, 0xff0ffff0, caches_on_v4, caches_off_v4, caches_clean_v5tej
	cpu_row	0x00007000, 0x0000f000, return, return, return
	cpu_row	0x4401a100, 0xffffffe0, caches_on_v4, caches_off_v4, caches_clean_v4
	cpu_row	0x6901b110, 0xfffffff0, caches_on_v4, caches_off_v4, caches_clean_v4
	cpu_row	0x56056900, 0xffffff00, caches_on_v4, caches_off_v4, caches_clean_v4
	cpu_row	0x56158000, 0xfffff000, caches_on_v4, caches_off_v4, caches_clean_v5tej
	cpu_row	0x56050000, 0xff0f0000, caches_on_v4, caches_off_v4, caches_clean_v5tej
	cpu_row	0x66015261, 0xff01fff1, caches_on_fa526, caches_off_v4, caches_clean_fa526
	cpu_row	0x00020000, 0x000f0000, caches_on_v4, caches_off_v4, caches_clean_v4
	cpu_row	0x00050000, 0x000f0000, caches_on_v4, caches_off_v4, caches_clean_v4
	cpu_row	0x00060000, 0x000f0000, caches_on_v4, caches_off_v4, caches_clean_v5tej
	cpu_row	0x0007b000, 0x000ff000, caches_on_v6, caches_off_v4, caches_clean_v6
	cpu_row	0x000f0000, 0x000f0000, caches_on_v7, caches_off_v7, caches_clean_v7
	cpu_row	0x00000000, 0x00000000, return, return, return
	.global	cpu_cache_ops_table_end
cpu_cache_ops_table_end:

/* Disable routines: no clean; a clean request comes first. */
	.global	caches_off_request
caches_off_request:
	mov	r12, #CPU_OP_DISABLE
	b	cpu_op_dispatch

	.global	caches_off_v4
caches_off_v4:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_MCW
	cp15_w	c1, c0, 0, r0
	mov	r0, #0
	cp15_w	c7, c7, 0, r0			/* invalidate both caches */
	cp15_w	c8, c7, 0, r0			/* invalidate TLBs */
	mov	pc, lr

/* The TLB operation only where ID_MMFR0 reports a VMSA: PMSA cores have none. */
	.global	caches_off_v7
caches_off_v7:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	cp15_w	c1, c0, 0, r0
	mov	r0, #0
	mrc	p15, 0, r1, c0, c1, 4		/* ID_MMFR0 */
	tst	r1, #ID_MMFR0_VMSA
	mcrne	p15, 0, r0, c8, c7, 0		/* invalidate unified TLB */
	cp15_w	c7, c5, 6, r0			/* invalidate branch predictor */
	cp15_w	c7, c10, 4, r0			/* DSB */
	cp15_w	c7, c5, 4, r0			/* instruction barrier */
	mov	pc, lr

	.global	caches_off_mpu940
caches_off_mpu940:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_MCW
	cp15_w	c1, c0, 0, r0
	mov	r0, #0
	cp15_w	c7, c10, 4, r0			/* drain write buffer */
	cp15_w	c7, c6, 0, r0			/* invalidate D-cache */
	cp15_w	c7, c5, 0, r0			/* invalidate I-cache */
	mov	pc, lr

	.global	caches_off_mpu740
caches_off_mpu740:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_MCW
	cp15_w	c1, c0, 0, r0
	mov	r0, #0
	cp15_w	c7, c0, 0, r0			/* invalidate cache */
	mov	pc, lr

/* Clean routines: r0 = start, r1 = end (exclusive), r4 bit 0 = deferred. */
	.global	caches_clean_request
caches_clean_request:
	mov	r12, #CPU_OP_CLEAN
	b	cpu_op_dispatch

/*
 * Whole data cache when ID_MMFR1 offers it, else by line over [r0, r1).
 * The walk compares line addresses, not line + size, so a range that ends
 * at the top of the address space stops after its last line.
 */
	.global	caches_clean_v7
caches_clean_v7:
	mrc	p15, 0, r2, c1, c0, 0
	tst	r2, #SCTLR_CP15BEN
	bne	1f
	mrc	p15, 0, r3, c0, c2, 4		/* ID_ISAR4 */
	tst	r3, #ID_ISAR4_BARRIERS
	beq	1f
	orr	r2, r2, #SCTLR_CP15BEN
	cp15_w	c1, c0, 0, r2
	isb
1:	mov	r12, #0
	tst	r4, #DEFERRED
	bne	3f
	mrc	p15, 0, r2, c0, c1, 5		/* ID_MMFR1 */
	tst	r2, #ID_MMFR1_L1_HARVARD_ALL
	beq	2f
	cp15_w	c7, c14, 0, r12			/* clean+invalidate entire D-cache */
	b	3f
2:	mrc	p15, 0, r2, c0, c0, 1		/* CTR */
	mov	r2, r2, lsr #CTR_DMINLINE_SHIFT
	and	r2, r2, #0xf
	mov	r3, #4
	mov	r3, r3, lsl r2			/* L: smallest D-cache line */
	sub	r2, r3, #1
	bic	r0, r0, r2			/* first line */
	sub	r1, r1, #1
	bic	r1, r1, r2			/* last line */
4:	cp15_w	c7, c14, 1, r0			/* clean+invalidate line to PoC */
	cmp	r0, r1
	add	r0, r0, r3
	blo	4b
3:	cp15_w	c7, c10, 4, r12			/* DSB */
	cp15_w	c7, c5, 0, r12			/* invalidate I-cache */
	cp15_w	c7, c10, 4, r12
	cp15_w	c7, c5, 4, r12			/* instruction barrier */
	mov	pc, lr

	.global	caches_clean_v6
caches_clean_v6:
	mov	r0, #0
	tst	r4, #DEFERRED
	mcreq	p15, 0, r0, c7, c14, 0		/* clean+invalidate D-cache */
	cp15_w	c7, c5, 0, r0			/* invalidate I-cache */
	mcreq	p15, 0, r0, c7, c15, 0		/* clean+invalidate unified */
	cp15_w	c7, c10, 4, r0			/* drain write buffer */
	mov	pc, lr

	.global	caches_clean_v5tej
caches_clean_v5tej:
	tst	r4, #DEFERRED
	movne	pc, lr
1:	mrc	p15, 0, APSR_nzcv, c7, c14, 3	/* test, clean and invalidate */
	bne	1b
	mov	r0, #0
	cp15_w	c7, c5, 0, r0			/* invalidate I-cache */
	cp15_w	c7, c10, 4, r0			/* drain write buffer */
	mov	pc, lr

/* Clean by reading a block twice the data-cache size (r9 = MIDR). */
	.global	caches_clean_v4
caches_clean_v4:
	tst	r4, #DEFERRED
	movne	pc, lr
	mov	r2, #CLEAN_V4_BLOCK
	mov	r3, #CLEAN_V4_STEP
	mrc	p15, 0, r0, c0, c0, 1		/* CTR, or MIDR without one */
	teq	r0, r9
	beq	1f
	mov	r1, r0, lsr #18
	and	r1, r1, #7
	mov	r2, #0x400
	mov	r2, r2, lsl r1			/* S */
	tst	r0, #(1 << 14)
	addne	r2, r2, r2, lsr #1
	mov	r1, r0, lsr #12
	and	r1, r1, #3
	mov	r3, #8
	mov	r3, r3, lsl r1			/* P */
1:	adr	r0, caches_clean_v4
	bic	r0, r0, #63
	add	r2, r0, r2
2:	ldr	r1, [r0], r3
	teq	r0, r2
	bne	2b
	mov	r0, #0
	cp15_w	c7, c5, 0, r0			/* invalidate I-cache */
	cp15_w	c7, c6, 0, r0			/* invalidate D-cache */
	cp15_w	c7, c10, 4, r0			/* drain write buffer */
	mov	pc, lr

	.global	caches_clean_fa526
caches_clean_fa526:
	tst	r4, #DEFERRED
	movne	pc, lr
	mov	r0, #0
	cp15_w	c7, c14, 0, r0			/* clean+invalidate D-cache */
	cp15_w	c7, c5, 0, r0			/* invalidate I-cache */
	cp15_w	c7, c10, 4, r0			/* drain write buffer */
	mov	pc, lr

/* 8 segments x 64 entries, from the highest down. */
	.global	caches_clean_mpu940
caches_clean_mpu940:
	tst	r4, #DEFERRED
	movne	pc, lr
	mov	r1, #(7 << 5)			/* segment */
1:	mov	r0, #(63 << 26)			/* index */
2:	orr	r2, r0, r1
	cp15_w	c7, c14, 2, r2			/* clean+invalidate entry */
	subs	r0, r0, #(1 << 26)
	bhs	2b
	subs	r1, r1, #(1 << 5)
	bhs	1b
	mov	r0, #0
	cp15_w	c7, c5, 0, r0			/* invalidate I-cache */
	cp15_w	c7, c10, 4, r0			/* drain write buffer */
	mov	pc, lr

	.global	caches_clean_mpu740
caches_clean_mpu740:
	tst	r4, #DEFERRED
	moveq	r0, #0
	mcreq	p15, 0, r0, c7, c0, 0		/* invalidate cache */
	mov	pc, lr

	.global	cache_clean_routines_end
cache_clean_routines_end:
