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

/* Slot offsets in a cpu_cache_ops_table row. */
#define CPU_OP_ENABLE		8
#define CPU_OP_DISABLE		12
#define CPU_OP_CLEAN		16
#define CPU_OPS_ROW_SIZE	20
