/* The test payload placed as the image places it: stream, size word, end.
   Writable, so that tests can damage the size word. */
	.section .data
	.balign 4
	.globl payload_start
	.globl payload_end
payload_start:
	.incbin PAYLOAD_FILE
payload_end:
	.section .note.GNU-stack, "", @progbits
