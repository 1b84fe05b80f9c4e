/*
 * Runs publish_random_seed and rng_read_bytes against the simulated firmware and compares what
 * they leave behind: the installed table, the generator's recorded calls, the pool blocks and the
 * console output. A test installs a sim_rng, may plant an earlier seed table with previous_table,
 * makes the call and looks the table up again by random_seed_table_guid. These records live in the
 * shared sim object, so tests that loop over cases call sim_init first in each pass and set
 * everything up after it. Blocks that still belong to the earlier stage go to sim_keep, so that
 * the leak check does not count them.
 */
#include "efi_stub/random_seed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi_stub/console.h"
#include "tests/host/efi/efi_fixture.h"
#include "tests/host/efi/sim_rng.h"

namespace {

using random_seed_test = efi_test;

// Unlike obtain_failed this text has no line ending, so whatever is printed next continues on the
// same line.
const std::string retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
const std::string obtain_failed = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";

// A table an earlier boot stage left: pool memory, seed bytes counting up from 0x90.
random_seed_table* previous_table(sim_firmware& sim, uint32_t size) {
  // The extra 4 bytes are the size word in front of the seed: a 16-byte seed takes a 20-byte
  // block. The allocation goes through the simulated service, so it counts as an AllocatePool
  // call.
  void* block = nullptr;
  EXPECT_EQ(sim.boot_services.AllocatePool(EfiACPIReclaimMemory, 4 + size, &block), EFI_SUCCESS);
  auto* table = static_cast<random_seed_table*>(block);
  table->size = size;
  // The cast wraps: i = 112 gives 0x100, stored as 0x00.
  for (uint32_t i = 0; i < size; ++i) table->bits[i] = static_cast<uint8_t>(0x90 + i);
  sim_add_config_table(sim, random_seed_table_guid, table);
  return table;
}

// A null table is fine with size 0, which yields an empty vector; the failure test relies on this
// when it has no earlier table.
std::vector<uint8_t> table_bytes(const void* table, size_t size) {
  const auto* p = static_cast<const uint8_t*>(table);
  return {p, p + size};
}

// Finds a block by its exact start address. Released blocks stay listed with freed set, so a test
// can still ask about them after the call.
const sim_pool_block* block_of(const sim_firmware& sim, const void* address) {
  for (const sim_pool_block& block : sim.pool)
    if (block.address == address) return &block;
  return nullptr;
}

TEST_F(random_seed_test, FreshSeedWithoutPreviousTable) {
  sim_rng rng;
  sim_rng_install(sim, rng);
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  const auto* table = static_cast<const random_seed_table*>(sim_config_table(sim, random_seed_table_guid));
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(rng.calls.size(), 1u);
  EXPECT_EQ(rng.calls[0].algorithm, sim_rng_algorithm::raw);
  EXPECT_EQ(rng.calls[0].length, 32u);
  EXPECT_EQ(table->size, 32u);
  EXPECT_EQ(table_bytes(table->bits, 32), rng.calls[0].filled);
  const sim_pool_block* block = block_of(sim, table);
  ASSERT_NE(block, nullptr);
  // 4 bytes of size word plus 32 bytes of seed.
  EXPECT_EQ(block->size, 36u);
  EXPECT_EQ(block->type, EfiACPIReclaimMemory);
  EXPECT_TRUE(sim.console_calls.empty());
}

TEST_F(random_seed_test, MergeOfPreviousSeed) {
  struct {
    // 1 and 512 are the smallest and largest sizes taken over, 0 and 513 their neighbours outside.
    // 0xFFFFFFFF would wrap if added to the 36 bytes of a new table in 32 bits, giving 35.
    uint32_t previous_size;
    bool merged;
  } cases[] = {{512, true}, {1, true}, {513, false}, {0, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous_size);
    sim_init(sim);
    sim_rng rng;
    sim_rng_install(sim, rng);
    // A size that is refused needs no real seed behind it, so the block gets 4 seed bytes and its
    // size word is overwritten afterwards. Allocating for 0xFFFFFFFF directly would wrap 4 + size
    // to 3.
    random_seed_table* previous = previous_table(sim, c.merged ? c.previous_size : 4);
    previous->size = c.previous_size;  // sizes beyond the block are never read
    // Copied before the call, because a merge wipes the old seed. The copy begins with the size
    // word, so the seed starts at offset 4.
    const std::vector<uint8_t> previous_before = table_bytes(previous, 4 + (c.merged ? c.previous_size : 4));

    EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
    const auto* table = static_cast<const random_seed_table*>(sim_config_table(sim, random_seed_table_guid));
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table, previous);
    // The new table takes over the existing entry for the GUID; no second entry appears.
    EXPECT_EQ(sim.config_tables.size(), 1u);
    const uint32_t merged = c.merged ? c.previous_size : 0;
    // With 512 old bytes the size becomes 544 and the block 548.
    EXPECT_EQ(table->size, 32 + merged);
    EXPECT_EQ(block_of(sim, table)->size, 36 + merged);
    // Fresh bytes come first and the old seed follows at offset 32.
    EXPECT_EQ(table_bytes(table->bits, 32), rng.calls.at(0).filled);
    EXPECT_EQ(table_bytes(table->bits + 32, merged),
              std::vector<uint8_t>(previous_before.begin() + 4, previous_before.begin() + 4 + merged));
    const sim_pool_block* old = block_of(sim, previous);
    if (c.merged) {
      // Consumed: its seed wiped before the release, its size word left.
      ASSERT_TRUE(old->freed);
      // contents_at_free is what the block held at its release. For an old size of 1 that is five
      // bytes: the size word, then one zero.
      std::vector<uint8_t> wiped(4 + merged, 0);
      std::copy(previous_before.begin(), previous_before.begin() + 4, wiped.begin());
      EXPECT_EQ(old->contents_at_free, wiped);
    } else {
      // Untouched; the earlier stage's block is no longer listed but stays its own.
      ASSERT_FALSE(old->freed);
      EXPECT_EQ(table_bytes(previous, previous_before.size()), previous_before);
      sim_keep(sim, reinterpret_cast<uintptr_t>(previous));
    }
    EXPECT_TRUE(sim.console_calls.empty());
    EXPECT_TRUE(sim_ledger_leaks(sim).empty());
  }
}

// The refused raw request is recorded as well, so the table has to hold the bytes of the second
// call.
TEST_F(random_seed_test, RawAlgorithmUnsupportedFallsBackToDefault) {
  sim_rng rng;
  sim_rng_install(sim, rng);
  rng.raw_status = EFI_UNSUPPORTED;
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  ASSERT_EQ(rng.calls.size(), 2u);
  EXPECT_EQ(rng.calls[0].algorithm, sim_rng_algorithm::raw);
  EXPECT_EQ(rng.calls[1].algorithm, sim_rng_algorithm::standard);
  EXPECT_EQ(rng.calls[1].length, 32u);
  const auto* table = static_cast<const random_seed_table*>(sim_config_table(sim, random_seed_table_guid));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table_bytes(table->bits, 32), rng.calls[1].filled);
}

// Every failure after the lookup: the new table wiped and freed, the warnings,
// and with a previous table the retaining note last, without a line break.
TEST_F(random_seed_test, FailuresKeepThePreviousTable) {
  struct {
    const char* label;
    // sim_service::count means that no service is made to fail; the error then comes from the
    // generator's raw and standard statuses.
    sim_service service;
    EFI_STATUS raw, standard;
    std::string warning;
    size_t rng_calls;
    bool allocated;
  } cases[] = {
      {"allocation", sim_service::allocate_pool, EFI_SUCCESS, EFI_SUCCESS,
       "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n", 0, false},
      {"raw GetRNG error is not retried", sim_service::count, EFI_DEVICE_ERROR, EFI_SUCCESS, obtain_failed, 1, true},
      {"default GetRNG after EFI_UNSUPPORTED", sim_service::count, EFI_UNSUPPORTED, EFI_NOT_READY, obtain_failed, 2,
       true},
      {"installation", sim_service::install_configuration_table, EFI_SUCCESS, EFI_SUCCESS, obtain_failed, 1, true},
  };
  const EFI_STATUS injected = EFI_OUT_OF_RESOURCES;
  log_threshold = 5;  // warnings show, information would not
  // No previous table, one that is merged, one too large to merge: any previous table gets the retaining note.
  for (int previous_size : {-1, 64, 513}) {
    const bool with_previous = previous_size >= 0;
    const uint32_t merged = previous_size == 64 ? 64 : 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", previous seed size " + std::to_string(previous_size));
      sim_init(sim);
      sim_rng rng;
      sim_rng_install(sim, rng);
      rng.raw_status = c.raw;
      rng.standard_status = c.standard;
      random_seed_table* previous = with_previous ? previous_table(sim, static_cast<uint32_t>(previous_size)) : nullptr;
      const size_t previous_bytes = with_previous ? 4 + static_cast<size_t>(previous_size) : 0;
      const std::vector<uint8_t> previous_before = table_bytes(previous, previous_bytes);
      // Armed only after previous_table has run, since that helper needs a working AllocatePool
      // itself.
      if (c.service != sim_service::count) sim_fail(sim, c.service, injected);

      // An injected failure decides first. Otherwise a raw error is returned as it is, except
      // EFI_UNSUPPORTED, which hands over to the standard result: EFI_UNSUPPORTED then
      // EFI_NOT_READY gives EFI_NOT_READY.
      const EFI_STATUS expected = c.service != sim_service::count ? injected
                                  : c.raw != EFI_UNSUPPORTED     ? c.raw
                                                                 : c.standard;
      EXPECT_EQ(publish_random_seed(), expected);
      // Makes the missing line ending visible: after the retaining note the console reads "seed
      // onlynext".
      log_message("next\n");
      EXPECT_EQ(sim_console_bytes(sim), c.warning + (with_previous ? retaining : "") + "next\r\n");
      EXPECT_EQ(rng.calls.size(), c.rng_calls);
      // Without an earlier table previous is null, so this also shows that nothing was left
      // installed.
      EXPECT_EQ(sim_config_table(sim, random_seed_table_guid), previous);
      if (with_previous) {
        EXPECT_EQ(table_bytes(previous, previous_bytes), previous_before);
        EXPECT_FALSE(block_of(sim, previous)->freed);
        sim_keep(sim, reinterpret_cast<uintptr_t>(previous));
      }
      if (c.allocated) {
        // The earlier table was allocated before the call, so the last block is the new one. It is
        // zero throughout, size word included: 100 bytes when 64 old ones were to be merged.
        const sim_pool_block& fresh = sim.pool.back();
        ASSERT_NE(fresh.address, previous);
        ASSERT_TRUE(fresh.freed);
        EXPECT_EQ(fresh.contents_at_free, std::vector<uint8_t>(36 + merged, 0));
      }
      EXPECT_TRUE(sim_ledger_leaks(sim).empty());
    }
  }
}

// No protocol, or a null instance where one is found: as absent, for both routines.
TEST_F(random_seed_test, NoProtocol) {
  for (const bool null_instance : {false, true}) {
    SCOPED_TRACE(null_instance ? "null instance" : "no protocol");
    sim_init(sim);
    if (null_instance) sim_install_protocol(sim, sim_new_handle(sim), EFI_RNG_PROTOCOL_GUID, nullptr);
    random_seed_table* previous = previous_table(sim, 16);
    EXPECT_EQ(publish_random_seed(), EFI_NOT_FOUND);
    EXPECT_EQ(sim_calls(sim, sim_service::allocate_pool), 1u);  // the earlier stage's only
    EXPECT_EQ(sim_config_table(sim, random_seed_table_guid), previous);
    EXPECT_TRUE(sim.console_calls.empty());

    // Recognisable contents, so that any write to the buffer on the failing path would show.
    uint8_t buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(rng_read_bytes(4, buffer), EFI_NOT_FOUND);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    sim_keep(sim, reinterpret_cast<uintptr_t>(previous));
  }
}

TEST_F(random_seed_test, ReadBytesUsesTheDefaultAlgorithm) {
  sim_rng rng;
  sim_rng_install(sim, rng);
  // The raw algorithm is set to fail, so success here means that it was not needed.
  rng.raw_status = EFI_DEVICE_ERROR;
  uint8_t buffer[4] = {};
  EXPECT_EQ(rng_read_bytes(4, buffer), EFI_SUCCESS);
  ASSERT_EQ(rng.calls.size(), 1u);
  EXPECT_EQ(rng.calls[0].algorithm, sim_rng_algorithm::standard);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), rng.calls[0].filled);

  // A generator error reaches the caller unchanged and without a console message.
  rng.standard_status = EFI_NOT_READY;
  EXPECT_EQ(rng_read_bytes(4, buffer), EFI_NOT_READY);
  EXPECT_TRUE(sim.console_calls.empty());
}

}  // namespace
