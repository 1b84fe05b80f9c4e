/* Shared assembler definitions. */
#pragma once
#if defined(__ARM_ARCH_4__)
/* Plain ARMv4 has no bx, so the return moves lr into pc. */
#define RET mov pc, lr
#else
#define RET bx lr
#endif
#define FUNC(name) .global name; .hidden name; .type name, %function; name:
#define ENDFUNC(name) .size name, . - name
