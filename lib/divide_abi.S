/* Run-time ABI division entry points over udivmod32 and udivmod64. */
#include "lib/asm.h"
	.syntax unified
	.arm
	.text

/* unsigned __aeabi_uidiv(n, d) -> r0 = quotient */
FUNC(__aeabi_uidiv)
/* __aeabi_uidivmod(n, d) -> r0 = quotient, r1 = remainder */
FUNC(__aeabi_uidivmod)
	push	{r4, lr}
	sub	sp, sp, #8
	mov	r2, sp
	bl	udivmod32
	ldr	r1, [sp]
	add	sp, sp, #8
	pop	{r4, lr}
	RET
ENDFUNC(__aeabi_uidivmod)

/* __aeabi_idiv(n, d) -> r0; __aeabi_idivmod -> r0 = quotient, r1 = remainder (sign of n) */
FUNC(__aeabi_idiv)
FUNC(__aeabi_idivmod)
	push	{r4, r5, r6, lr}
	mov	r4, r0			/* sign of the dividend */
	eor	r5, r0, r1		/* sign of the quotient */
	cmp	r0, #0
	rsblt	r0, r0, #0
	cmp	r1, #0
	rsblt	r1, r1, #0
	sub	sp, sp, #8
	mov	r2, sp
	bl	udivmod32
	ldr	r1, [sp]
	add	sp, sp, #8
	cmp	r5, #0
	rsblt	r0, r0, #0
	cmp	r4, #0
	rsblt	r1, r1, #0
	pop	{r4, r5, r6, lr}
	RET
ENDFUNC(__aeabi_idivmod)

/* __aeabi_uldivmod(n: r0/r1, d: r2/r3) -> quotient r0/r1, remainder r2/r3 */
FUNC(__aeabi_uldivmod)
	push	{r4, lr}
	sub	sp, sp, #16
	add	r4, sp, #8
	str	r4, [sp]		/* fifth argument: address of the remainder */
	bl	udivmod64
	ldr	r2, [sp, #8]
	ldr	r3, [sp, #12]
	add	sp, sp, #16
	pop	{r4, lr}
	RET
ENDFUNC(__aeabi_uldivmod)

/* __aeabi_ldivmod: signed 64-bit, remainder with the sign of the dividend */
FUNC(__aeabi_ldivmod)
	push	{r4, r5, r6, lr}
	mov	r5, r1			/* sign of the dividend */
	eor	r6, r1, r3		/* sign of the quotient */
	cmp	r1, #0
	bge	1f
	rsbs	r0, r0, #0
	rsc	r1, r1, #0
1:	cmp	r3, #0
	bge	2f
	rsbs	r2, r2, #0
	rsc	r3, r3, #0
2:	sub	sp, sp, #16
	add	r4, sp, #8
	str	r4, [sp]
	bl	udivmod64
	ldr	r2, [sp, #8]
	ldr	r3, [sp, #12]
	add	sp, sp, #16
	cmp	r6, #0
	bge	3f
	rsbs	r0, r0, #0
	rsc	r1, r1, #0
3:	cmp	r5, #0
	bge	4f
	rsbs	r2, r2, #0
	rsc	r3, r3, #0
4:	pop	{r4, r5, r6, lr}
	RET
ENDFUNC(__aeabi_ldivmod)
