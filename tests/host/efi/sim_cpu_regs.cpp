// Processor registers for host tests: the values the test set in sim_cpu.
#include "efi_stub/cpu_regs.h"
#include "tests/host/efi/sim_firmware.h"

sim_cpu_regs sim_cpu = sim_cpu_at_init;

uint32_t read_cpsr() { return sim_cpu.cpsr; }
uint32_t read_sctlr() { return sim_cpu.sctlr; }
uint32_t read_hsctlr() { return sim_cpu.hsctlr; }
uint32_t read_id_mmfr0() { return sim_cpu.id_mmfr0; }
