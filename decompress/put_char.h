// Character output and the final stop of the bare road.
#pragma once
#include <cstdint>

extern "C" void put_char(uint8_t c);

#ifdef VOREK_HOST
// Host tests take control back from a halt.
extern "C" [[noreturn]] void host_halt();
#endif

[[noreturn]] inline void halt_forever() {
#ifdef VOREK_HOST
  host_halt();
#else
  for (;;) {
  }
#endif
}
