// The shipped image shows nothing. Test images route characters to Arm
// semihosting (SYS_WRITEC) so that tests can read the halt messages.
#include "decompress/put_char.h"

extern "C" void put_char(uint8_t c) {
#ifdef VOREK_PUT_CHAR_SEMIHOST
  register uint32_t op asm("r0") = 0x03;  // SYS_WRITEC
  register const uint8_t* arg asm("r1") = &c;
  asm volatile("svc 0x123456" : "+r"(op) : "r"(arg) : "memory");
#else
  (void)c;
#endif
}
