/*
 * Harness for the cache routines alone, linked with startup/cache.S by
 * cpu_matrix.py and started by QEMU's generic loader. Parameter block at
 * harness_params (patched into the binary):
 *   0 operation: 1 = build_section_map, 2 = caches_clean_request
 *   4 run address: 0 = where loaded, else copy the harness there first
 *   8 r4 (kernel destination word)
 *  12 r1 (window attribute) or r0 (clean start)
 *  16 r1 (clean end)
 * Operation 1 writes result.bin: T returned in r3, then the 16 KiB below r4
 * with one word on each side (canaries 0x5a5a5a5a written before the call).
 * Operation 2 writes result.bin: MIDR, CTR, ID_MMFR1 (0 before the CPUID
 * scheme). Both end QEMU through semihosting with status 0.
 * Plain ARMv4 instructions only, so it runs on every core.
 */
	.syntax unified
	.arch	armv7-a
	.arm

#define OP_MAP		1
#define OP_CLEAN	2
#define SYS_OPEN	0x01
#define SYS_CLOSE	0x02
#define SYS_WRITE	0x05
#define SYS_EXIT_EXTENDED 0x20
#define OPEN_WB		5
#define CANARY		0x5a5a5a5a

	.section .text.harness, "ax"
	.global	_start
	.global	placement_check
_start:
placement_check:				/* first code of the "image" */
	ldr	r12, params_off
1:	add	r12, pc, r12
	ldr	r0, [r12, #4]
	cmp	r0, #0
	beq	run
	adr	r1, _start
	ldr	r2, end_off
2:	add	r2, pc, r2
	mov	r3, r0
3:	ldr	r9, [r1], #4
	str	r9, [r3], #4
	cmp	r1, r2
	blo	3b
	adr	r9, run
	adr	r1, _start
	sub	r9, r9, r1
	add	r9, r9, r0
	mov	pc, r9				/* continue in the copy */

run:
	ldr	r12, params_off2
4:	add	r12, pc, r12
	ldr	r10, [r12]
	ldr	r4, [r12, #8]
	cmp	r10, #OP_MAP
	beq	op_map
	cmp	r10, #OP_CLEAN
	beq	op_clean
	mov	r0, #1
	b	exit

op_map:
	bic	r5, r4, #1
	sub	r7, r5, #0x4000
	ldr	r6, =CANARY
	str	r6, [r7, #-4]
	str	r6, [r5]
	ldr	r1, [r12, #12]
	bl	build_section_map
	ldr	r12, params_off3
5:	add	r12, pc, r12
	add	r11, r12, #32			/* scratch */
	str	r3, [r11, #16]
	bic	r5, r4, #1
	sub	r7, r5, #0x4000
	sub	r7, r7, #4
	bl	open_result
	add	r1, r11, #16
	mov	r2, #4
	bl	write_result
	mov	r1, r7
	ldr	r2, =0x4008
	bl	write_result
	b	close_and_exit

op_clean:
	ldr	r0, [r12, #12]
	ldr	r1, [r12, #16]
	bl	caches_clean_request
	ldr	r12, params_off4
6:	add	r12, pc, r12
	add	r11, r12, #32
	mrc	p15, 0, r0, c0, c0, 0		/* MIDR */
	str	r0, [r11, #16]
	mrc	p15, 0, r0, c0, c0, 1		/* CTR */
	str	r0, [r11, #20]
	mrc	p15, 0, r1, c0, c0, 0
	and	r1, r1, #0x000f0000
	cmp	r1, #0x000f0000
	mov	r0, #0
	mrceq	p15, 0, r0, c0, c1, 5		/* ID_MMFR1 */
	str	r0, [r11, #24]
	bl	open_result
	add	r1, r11, #16
	mov	r2, #12
	bl	write_result
	b	close_and_exit

/* r11 = scratch: [0] handle, [4..12] call block. */
open_result:
	adr	r0, result_name
	mov	r1, #OPEN_WB
	mov	r2, #(result_name_end - result_name - 1)
	stmia	r11, {r0, r1, r2}
	mov	r0, #SYS_OPEN
	mov	r1, r11
	svc	0x123456
	str	r0, [r11, #28]
	mov	pc, lr

/* r1 = data, r2 = length. */
write_result:
	ldr	r0, [r11, #28]
	stmia	r11, {r0, r1, r2}
	mov	r0, #SYS_WRITE
	mov	r1, r11
	svc	0x123456
	mov	pc, lr

close_and_exit:
	ldr	r0, [r11, #28]
	str	r0, [r11]
	mov	r0, #SYS_CLOSE
	mov	r1, r11
	svc	0x123456
	mov	r0, #0
exit:
	adr	r1, exit_block
	str	r0, [r1, #4]
	mov	r0, #SYS_EXIT_EXTENDED
	svc	0x123456
7:	b	7b

params_off:	.word	harness_params - (1b + 8)
end_off:	.word	harness_end - (2b + 8)
params_off2:	.word	harness_params - (4b + 8)
params_off3:	.word	harness_params - (5b + 8)
params_off4:	.word	harness_params - (6b + 8)
exit_block:	.word	0x20026, 0
result_name:	.asciz	"result.bin"
result_name_end:
	.ltorg
