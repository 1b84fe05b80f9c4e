// The firmware model itself: what the EFI stub's tests rely on.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/host/efi/efi_fixture.h"

namespace {

using sim_model_test = efi_test;

// The two GUIDs differ in the last byte alone, so a comparison that stops early would mix them up.
constexpr EFI_GUID guid_a = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID guid_b = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

EFI_BOOT_SERVICES& boot(sim_firmware& sim) { return sim.boot_services; }

// address is read as well as written: it carries the limit or the wanted address in, and the start
// of the block out.
EFI_STATUS alloc(sim_firmware& sim, EFI_ALLOCATE_TYPE type, UINTN pages, uint64_t* address) {
  return boot(sim).AllocatePages(type, EfiLoaderData, pages, address);
}

// Covers the three ways of placing pages, then partial releases. The steps share one set of
// allocations, so their order matters.
TEST_F(sim_model_test, AllocatePagesHonoursTheMap) {
  sim_memory_setup(sim, {{0x20000000, 0x100, EfiConventionalMemory, 0},
                         {0x20100000, 0x10, EfiRuntimeServicesData, EFI_MEMORY_RUNTIME},
                         {0x30000000, 0x100, EfiConventionalMemory, 0},
                         {0x100000000ull, 0x100000, EfiConventionalMemory, 0}});
  // The highest region below 4 GiB ends at 0x30100000; 0x10 pages less gives 0x300F0000.
  uint64_t any = 0;
  ASSERT_EQ(alloc(sim, AllocateAnyPages, 0x10, &any), EFI_SUCCESS);
  EXPECT_EQ(any, 0x300F0000u);  // highest fit below 4 GiB, never the RAM above it

  uint64_t below = 0x200FFFFF;  // last byte allowed
  // The limit is inclusive, so the block may end exactly at 0x20100000, the end of the first
  // region.
  ASSERT_EQ(alloc(sim, AllocateMaxAddress, 0x10, &below), EFI_SUCCESS);
  EXPECT_EQ(below, 0x200F0000u);
  // No region has memory at or below this address.
  uint64_t too_low = 0x1FFFFFFF;
  EXPECT_EQ(alloc(sim, AllocateMaxAddress, 1, &too_low), EFI_OUT_OF_RESOURCES);

  struct {
    uint64_t address;
    UINTN pages;
    EFI_STATUS expected;
  } at[] = {
      {0x20000000, 0x10, EFI_SUCCESS},
      {0x20008000, 0x10, EFI_NOT_FOUND},          // overlaps the one before
      {0x20100000, 1, EFI_NOT_FOUND},             // runtime data, not conventional
      {0x200F8000, 0x10, EFI_NOT_FOUND},          // runs past the region
      {0x20010800, 1, EFI_INVALID_PARAMETER},     // not page-aligned
      {0x100000000ull, 1, EFI_SUCCESS},           // described above 4 GiB: by address only
  };
  // The rows run in order, and the second fails because the first has taken its pages. The address
  // is copied since the call writes to it.
  for (const auto& c : at) {
    uint64_t address = c.address;
    EXPECT_EQ(alloc(sim, AllocateAddress, c.pages, &address), c.expected) << std::hex << c.address;
  }
  // The three calls before the table count too, and so do the refused ones: the log records calls,
  // not allocations.
  EXPECT_EQ(sim.allocate_pages_calls.size(), 3u + std::size(at));

  // Head and tail of an allocation are given back; the middle stays.
  EXPECT_EQ(boot(sim).FreePages(0x20000000, 3), EFI_SUCCESS);
  // The block covered 16 pages from 0x20000000. Three go from the front and four from the back,
  // leaving 9 pages at 0x20003000.
  EXPECT_EQ(boot(sim).FreePages(0x2000C000, 4), EFI_SUCCESS);
  const sim_page_block* middle = sim_page_block_at(sim, 0x20003000);
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(middle->start, 0x20003000u);
  EXPECT_EQ(middle->pages, 9u);
  EXPECT_EQ(sim_page_block_at(sim, 0x2000C000), nullptr);
  // The model reports a wrong release as a test failure, so the failure itself is what is expected
  // here, matched by part of its message.
  EXPECT_NONFATAL_FAILURE(boot(sim).FreePages(0x2000C000, 1), "not allocated");
  EXPECT_NONFATAL_FAILURE(boot(sim).FreePages(0x20002000, 2), "not allocated");  // half of it was freed

  // Releases each surviving block at the size it has now, not the size first requested. The four
  // starts are the middle piece, the two blocks placed by search and the one above 4 GiB.
  for (uint64_t start : {0x20003000ull, 0x200F0000ull, 0x300F0000ull, 0x100000000ull})
    boot(sim).FreePages(start, sim_page_block_at(sim, start)->pages);
  EXPECT_TRUE(sim.pages.empty());
}

// The regions are listed out of address order and two of them adjoin, which shows that the map
// neither sorts nor merges them.
TEST_F(sim_model_test, MemoryMapKeepsRegionOrderAndSplitsByAllocations) {
  sim_memory_setup(sim, {{0x80000000, 0x1000, EfiConventionalMemory, 8},
                         {0x40000000, 0x10, EfiConventionalMemory, 8},
                         {0x40010000, 0x10, EfiConventionalMemory, 8}},
                   56);
  // Two pages at 0x40004000 cut the 16-page region into 4 free, 2 allocated and 10 free pages.
  // With the two untouched regions that makes 5 descriptors.
  uint64_t address = 0x40004000;
  ASSERT_EQ(alloc(sim, AllocateAddress, 2, &address), EFI_SUCCESS);
  const std::vector<EFI_MEMORY_DESCRIPTOR> expected = {
      {EfiConventionalMemory, 0x80000000, 0, 0x1000, 8}, {EfiConventionalMemory, 0x40000000, 0, 4, 8},
      {EfiLoaderData, 0x40004000, 0, 2, 8},              {EfiConventionalMemory, 0x40006000, 0, 10, 8},
      {EfiConventionalMemory, 0x40010000, 0, 0x10, 8},
  };

  // A size of 0 with a null map asks for the needed size, as a loader does before it allocates its
  // buffer.
  UINTN size = 0, key = 0, desc_size = 0;
  UINT32 version = 0;
  EXPECT_EQ(boot(sim).GetMemoryMap(&size, nullptr, &key, &desc_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u * 56);
  std::vector<uint8_t> buffer(size);
  auto* map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data());
  ASSERT_EQ(boot(sim).GetMemoryMap(&size, map, &key, &desc_size, &version), EFI_SUCCESS);
  EXPECT_EQ(desc_size, 56u);
  EXPECT_EQ(version, 1u);
  // Records lie 56 bytes apart, more than the struct's size, so indexing map[i] would read from
  // the wrong place after the first.
  for (size_t i = 0; i < expected.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, buffer.data() + i * 56, sizeof d);
    EXPECT_EQ(d.Type, expected[i].Type) << i;
    EXPECT_EQ(d.PhysicalStart, expected[i].PhysicalStart) << i;
    EXPECT_EQ(d.NumberOfPages, expected[i].NumberOfPages) << i;
    EXPECT_EQ(d.Attribute, expected[i].Attribute) << i;
  }

  // The key changes with every allocation or release, pool included.
  const UINTN first_key = key;
  void* block = nullptr;
  ASSERT_EQ(boot(sim).AllocatePool(EfiLoaderData, 8, &block), EFI_SUCCESS);
  // The pool block changes the key, and an exit with the old one would be refused.
  boot(sim).GetMemoryMap(&size, map, &key, &desc_size, &version);
  EXPECT_NE(key, first_key);
  const UINTN second_key = key;
  boot(sim).FreePages(0x40004000, 2);
  boot(sim).GetMemoryMap(&size, map, &key, &desc_size, &version);
  EXPECT_NE(key, second_key);
  // The pool block is still live here, so the count of 3 also shows that pool memory gets no
  // descriptor of its own.
  EXPECT_EQ(size, 3u * 56);  // the split region is whole again
  boot(sim).FreePool(block);
  // More pool than the machine has is refused, and nothing is recorded.
  EXPECT_EQ(boot(sim).AllocatePool(EfiLoaderData, sim_arena_size + 1, &block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(sim_live_pool_blocks(sim), 0u);

  sim.report_desc_size_zero = true;
  // size still holds exactly the needed 3 * 56 bytes from the last call, and an exact fit is
  // enough.
  EXPECT_EQ(boot(sim).GetMemoryMap(&size, map, &key, &desc_size, &version), EFI_SUCCESS);
  EXPECT_EQ(desc_size, 0u);
}

// Tries the wrong key and the wrong handle first, then a refusal despite correct arguments, and at
// last the real exit. Each attempt adds to the log that exit_refuse_first is compared with.
TEST_F(sim_model_test, ExitBootServicesClosesTheDoor) {
  UINTN size = 4096, key = 0, desc_size = 0;
  UINT32 version = 0;
  std::vector<uint8_t> buffer(size);
  auto* map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data());
  ASSERT_EQ(boot(sim).GetMemoryMap(&size, map, &key, &desc_size, &version), EFI_SUCCESS);
  EXPECT_EQ(boot(sim).ExitBootServices(sim.image_handle, key + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(boot(sim).ExitBootServices(sim_new_handle(sim), key), EFI_INVALID_PARAMETER);
  // Two calls are already logged, so the third is refused with the right key and the fourth goes
  // through. A value of 2 would refuse nothing more.
  sim.exit_refuse_first = 3;
  EXPECT_EQ(boot(sim).ExitBootServices(sim.image_handle, key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(sim.boot_services_left);
  EXPECT_EQ(boot(sim).ExitBootServices(sim.image_handle, key), EFI_SUCCESS);
  EXPECT_TRUE(sim.boot_services_left);

  void* block = nullptr;
  // The misuse is reported as a test failure naming the service, so stub code that calls boot
  // services too late can't go unnoticed.
  EXPECT_NONFATAL_FAILURE(boot(sim).AllocatePool(EfiLoaderData, 8, &block), "AllocatePool called after ExitBootServices");
  CHAR16 text[] = u"x";
  EXPECT_NONFATAL_FAILURE(sim.con_out.OutputString(&sim.con_out, text), "ConOut.OutputString called after");

  // Runtime services go on working.
  sim_set_variable(sim, u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
  uint8_t value = 0;
  UINTN value_size = 1;
  EXPECT_EQ(sim.runtime_services.GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &value_size, &value),
            EFI_SUCCESS);
  EXPECT_EQ(value, 1);
  // The address map can be set once; the repeat is refused but still logged, hence two entries.
  EXPECT_EQ(sim.runtime_services.SetVirtualAddressMap(size, desc_size, version, map), EFI_SUCCESS);
  EXPECT_EQ(sim.runtime_services.SetVirtualAddressMap(size, desc_size, version, map), EFI_UNSUPPORTED);
  ASSERT_EQ(sim.vamap_calls.size(), 2u);
  // GetMemoryMap cut size down from 4096 to the map's real length, so just the descriptors are
  // compared and not the unused rest of the buffer.
  EXPECT_EQ(sim.vamap_calls[0].map, std::vector<uint8_t>(buffer.begin(), buffer.begin() + size));
}

TEST_F(sim_model_test, VirtualAddressMapBeforeExitAndSetFailure) {
  EFI_MEMORY_DESCRIPTOR d = {};
  EXPECT_EQ(sim.runtime_services.SetVirtualAddressMap(sizeof d, sizeof d, 1, &d), EFI_UNSUPPORTED);
  // Sets the state directly, which spares this test a memory map and a matching key.
  sim.boot_services_left = true;
  // The refused call above counts as the first, so the fault hits the next call and the one after
  // it succeeds.
  sim_fail_nth(sim, sim_service::set_virtual_address_map, EFI_DEVICE_ERROR, 2);
  EXPECT_EQ(sim.runtime_services.SetVirtualAddressMap(sizeof d, sizeof d, 1, &d), EFI_DEVICE_ERROR);
  EXPECT_EQ(sim.runtime_services.SetVirtualAddressMap(sizeof d, sizeof d, 1, &d), EFI_SUCCESS);
}

TEST_F(sim_model_test, VariablesAndFaults) {
  sim_set_variable(sim, u"Two", EFI_GLOBAL_VARIABLE, 7, {1, 2});
  uint8_t value[2] = {};
  UINT32 attributes = 0;
  // One byte is too small for the two-byte value. The failing call stores the needed size, and the
  // later successful read reuses it.
  UINTN size = 1;
  EXPECT_EQ(sim.runtime_services.GetVariable(u"Two", &EFI_GLOBAL_VARIABLE, &attributes, &size, value),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  // The name exists, but under another GUID, and both have to match.
  EXPECT_EQ(sim.runtime_services.GetVariable(u"Two", &guid_a, nullptr, &size, value), EFI_NOT_FOUND);
  EXPECT_EQ(sim.runtime_services.GetVariable(u"Two", &EFI_GLOBAL_VARIABLE, &attributes, &size, value), EFI_SUCCESS);
  EXPECT_EQ(attributes, 7u);
  EXPECT_EQ(value[1], 2);
  ASSERT_EQ(sim.variable_reads.size(), 3u);
  EXPECT_TRUE(sim.variable_reads[0].attributes_requested);
  // The second read passed null for the attributes, and the log keeps that difference.
  EXPECT_FALSE(sim.variable_reads[1].attributes_requested);

  // From the second call on, and only the second call.
  sim_fail(sim, sim_service::get_variable, EFI_DEVICE_ERROR, 1);
  sim_fail_nth(sim, sim_service::locate_protocol, EFI_DEVICE_ERROR, 2);
  void* interface = nullptr;
  EFI_STATUS statuses[3];
  // guid_a is not installed, so calls without the fault give EFI_NOT_FOUND, which sets them apart
  // from the injected EFI_DEVICE_ERROR.
  for (EFI_STATUS& s : statuses) s = boot(sim).LocateProtocol(&guid_a, nullptr, &interface);
  EXPECT_EQ(statuses[0], EFI_NOT_FOUND);
  EXPECT_EQ(statuses[1], EFI_DEVICE_ERROR);
  EXPECT_EQ(statuses[2], EFI_NOT_FOUND);
  // Three reads were made before the fault was set, so both of these come after the first call and
  // fail.
  EXPECT_EQ(sim.runtime_services.GetVariable(u"Two", &EFI_GLOBAL_VARIABLE, nullptr, &size, value), EFI_DEVICE_ERROR);
  EXPECT_EQ(sim.runtime_services.GetVariable(u"Two", &EFI_GLOBAL_VARIABLE, nullptr, &size, value), EFI_DEVICE_ERROR);
  // The call that failed on purpose is counted with the others.
  EXPECT_EQ(sim_calls(sim, sim_service::locate_protocol), 3u);
}

TEST_F(sim_model_test, ConfigurationTables) {
  // The tables are never read here; the addresses of the two integers just tell them apart.
  int one = 1, two = 2;
  sim_add_config_table(sim, guid_a, &one);
  EFI_BOOT_SERVICES& bs = boot(sim);
  EXPECT_EQ(bs.InstallConfigurationTable(&guid_b, &two), EFI_SUCCESS);
  ASSERT_EQ(sim.system_table.NumberOfTableEntries, 2u);
  EXPECT_EQ(sim.system_table.ConfigurationTable[1].VendorTable, &two);
  EXPECT_EQ(bs.InstallConfigurationTable(&guid_a, &two), EFI_SUCCESS);  // replaced in place
  EXPECT_EQ(sim.system_table.NumberOfTableEntries, 2u);
  EXPECT_EQ(sim_config_table(sim, guid_a), &two);
  // A null table removes the entry. The second removal finds nothing, and the guid_b entry moves
  // down to index 0.
  EXPECT_EQ(bs.InstallConfigurationTable(&guid_a, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs.InstallConfigurationTable(&guid_a, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(sim.system_table.NumberOfTableEntries, 1u);
  EXPECT_EQ(sim.system_table.ConfigurationTable[0].VendorTable, &two);
  // Four calls went through the service. The table added by sim_add_config_table is not in this
  // log.
  EXPECT_EQ(sim.config_table_calls.size(), 4u);
}

TEST_F(sim_model_test, HandlesAndDevicePaths) {
  // The integers stand in for interfaces: lookups are checked by address alone.
  int gop = 0, other = 0;
  EFI_HANDLE h1 = sim_new_handle(sim), h2 = sim_new_handle(sim);
  sim_install_protocol(sim, h1, guid_a, &gop);
  sim_install_protocol(sim, h2, guid_a, &other);
  UINTN size = 0;
  // As with the memory map, the first call reports the size in bytes and the second fills the
  // array.
  EXPECT_EQ(boot(sim).LocateHandle(ByProtocol, &guid_a, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE found[2] = {};
  EXPECT_EQ(boot(sim).LocateHandle(ByProtocol, &guid_a, nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], h1);
  EXPECT_EQ(found[1], h2);
  size = 0;
  // With no matching handle the answer is EFI_NOT_FOUND, not a request for a buffer of 0 bytes.
  EXPECT_EQ(boot(sim).LocateHandle(ByProtocol, &guid_b, nullptr, &size, nullptr), EFI_NOT_FOUND);
  void* interface = nullptr;
  // The handle exists but lacks the protocol, which HandleProtocol tells apart from a protocol
  // that isn't found anywhere.
  EXPECT_EQ(boot(sim).HandleProtocol(h1, &guid_b, &interface), EFI_UNSUPPORTED);
  EXPECT_EQ(boot(sim).HandleProtocol(h2, &guid_a, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &other);
  // A null interface is handed out as installed, by both lookups.
  EFI_HANDLE h3 = sim_new_handle(sim);
  sim_install_protocol(sim, h3, guid_b, nullptr);
  // Preset to a non-null address, so a null afterwards proves that the call wrote it.
  interface = &gop;
  EXPECT_EQ(boot(sim).HandleProtocol(h3, &guid_b, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, nullptr);
  interface = &gop;
  EXPECT_EQ(boot(sim).LocateProtocol(&guid_b, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, nullptr);

  // Two nodes on h1, the first of them alone on h2: the longer prefix wins
  // and the pointer moves past it.
  const std::vector<uint8_t> node1 = {1, 1, 6, 0, 0xAA, 0xBB}, node2 = {4, 4, 5, 0, 0xCC};
  // A device path node starts with type, subtype and a two-byte little-endian length that includes
  // this header: node1 has 6 bytes, node2 has 5 and the end node 4.
  const std::vector<uint8_t> end = {0x7F, 0xFF, 4, 0};
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  sim_set_device_path(sim, h1, join({node1, node2, end}));
  sim_set_device_path(sim, h2, join({node1, end}));
  // Has one more node than the path of h1, so the match must be by prefix and leaves something
  // over.
  std::vector<uint8_t> wanted = join({node1, node2, {3, 3, 4, 0}, end});
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(wanted.data());
  EFI_HANDLE device = nullptr;
  EXPECT_EQ(boot(sim).LocateDevicePath(&guid_a, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, h1);
  // Moved past node1 and node2, 6 + 5 = 11 bytes, to the node that no device path covered.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(path), wanted.data() + 11);
  // node2 occurs in the path of h1 but not at its start, so it is no prefix. On failure the
  // caller's pointer stays where it was.
  std::vector<uint8_t> unrelated = join({node2, end});
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(unrelated.data());
  EXPECT_EQ(boot(sim).LocateDevicePath(&guid_a, &path, &device), EFI_NOT_FOUND);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(path), unrelated.data());

  EXPECT_EQ(boot(sim).DisconnectController(h2, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(sim_disconnected(sim), std::vector<EFI_HANDLE>{h2});
}

TEST_F(sim_model_test, FileSystem) {
  sim_add_file(sim, u"boot\\a.dtb", {1, 2, 3, 4, 5});
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
  ASSERT_EQ(boot(sim).HandleProtocol(sim_file_system(sim), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                     reinterpret_cast<void**>(&fs)),
            EFI_SUCCESS);
  EFI_FILE_PROTOCOL* root = nullptr;
  ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
  EFI_FILE_PROTOCOL* file = nullptr;
  EXPECT_EQ(root->Open(root, &file, u"boot\\missing", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // The file was added in lower case: names are matched without regard to case.
  ASSERT_EQ(root->Open(root, &file, u"BOOT\\A.DTB", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

  uint8_t info_buffer[128];
  UINTN size = sizeof info_buffer;
  sim.file_info_size_extra = 100;
  EXPECT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info_buffer), EFI_BUFFER_TOO_SMALL);
  // 80 bytes of fixed fields, 12 for "a.dtb" with its terminator in 16-bit characters, and the 100
  // extra. That makes 192, more than the 128-byte buffer; without the extra, 92 fit.
  EXPECT_EQ(size, 80u + 12 + 100);
  sim.file_info_size_extra = 0;
  size = sizeof info_buffer;
  ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info_buffer), EFI_SUCCESS);
  EFI_FILE_INFO info;
  std::memcpy(&info, info_buffer, sizeof info);
  EXPECT_EQ(info.FileSize, 5u);

  uint8_t data[8] = {};
  // Reads deliver at most 2 bytes and end after 4, though the file info says 5. This is how a test
  // makes a file shorter than promised.
  sim.file_read_max = 2;
  sim.file_read_stop_at = 4;
  UINTN counts[3];
  for (UINTN& count : counts) {
    count = sizeof data;
    // &count - counts is the loop index, so the three reads go to offsets 0, 2 and 4. count
    // carries the room offered in and the bytes delivered out.
    ASSERT_EQ(file->Read(file, &count, data + (&count - counts) * 2), EFI_SUCCESS);
  }
  EXPECT_EQ(counts[0], 2u);
  EXPECT_EQ(counts[1], 2u);
  EXPECT_EQ(counts[2], 0u);  // stops short of the fifth byte
  EXPECT_EQ(data[3], 4);
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  // A second close is reported as a test failure instead of passing as harmless.
  EXPECT_NONFATAL_FAILURE(file->Close(file), "not open");

  // A handle left open is a leak.
  const std::vector<std::string> leaks = sim_ledger_leaks(sim);
  // The file is closed by now, so the one leak is the root directory's handle.
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].find("never closed"), std::string::npos);
  root->Close(root);
}

TEST_F(sim_model_test, RamDiskProvider) {
  const EFI_HANDLE provider = sim_initrd_provider(sim, {9, 8, 7, 6});
  EFI_LOAD_FILE2_PROTOCOL* lf2 = nullptr;
  ASSERT_EQ(boot(sim).HandleProtocol(provider, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&lf2)),
            EFI_SUCCESS);
  // A lone end node is an empty path: nothing is left over once the provider has been found.
  uint8_t end_node[4] = {0x7F, 0xFF, 4, 0};
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(end_node);
  UINTN size = 0;
  // A null buffer asks for the size, here the 4 bytes of the ramdisk.
  EXPECT_EQ(lf2->LoadFile(lf2, path, 0, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  uint8_t buffer[4] = {};
  // One byte less is delivered than the probe promised: size drops to 3 and the last byte of the
  // buffer keeps its zero.
  sim.initrd_short_by = 1;
  EXPECT_EQ(lf2->LoadFile(lf2, path, 0, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buffer[2], 7);
  EXPECT_EQ(buffer[3], 0);
  // The size probe now succeeds instead of giving EFI_BUFFER_TOO_SMALL, an answer a careful caller
  // has to cope with.
  sim.initrd_probe_override = true;
  size = 0;
  EXPECT_EQ(lf2->LoadFile(lf2, path, 0, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(sim.load_file_calls.size(), 3u);
}

// Three page blocks and one pool block start out as four leaks. One is then marked as kept and two
// become reachable through configuration tables, which leaves the third page block.
TEST_F(sim_model_test, LedgerCountsWhatStays) {
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_EQ(alloc(sim, AllocateAnyPages, 1, &a), EFI_SUCCESS);
  ASSERT_EQ(alloc(sim, AllocateAnyPages, 1, &b), EFI_SUCCESS);
  ASSERT_EQ(alloc(sim, AllocateAnyPages, 1, &c), EFI_SUCCESS);
  void* pool = nullptr;
  ASSERT_EQ(boot(sim).AllocatePool(EfiLoaderData, 16, &pool), EFI_SUCCESS);
  EXPECT_EQ(sim_ledger_leaks(sim).size(), 4u);
  sim_keep(sim, a);
  // The table starts 8 bytes into the block, so the ledger must look for the allocation containing
  // the address rather than one starting there.
  sim_add_config_table(sim, guid_a, sim_phys(b + 8));  // a table inside an allocation
  // Here the table is the pool block itself, so it no longer counts as a leak.
  boot(sim).InstallConfigurationTable(&guid_b, pool);
  const std::vector<std::string> leaks = sim_ledger_leaks(sim);
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].find("pages at 0x"), std::string::npos);
  // The address of a local variable never came from AllocatePool.
  EXPECT_NONFATAL_FAILURE(boot(sim).FreePool(&a), "not a live pool block");
  sim.boot_services_left = true;  // everything belongs to the kernel now
  EXPECT_TRUE(sim_ledger_leaks(sim).empty());
}

TEST_F(sim_model_test, PhysicalMemoryIsReal) {
  uint64_t address = 0;
  ASSERT_EQ(alloc(sim, AllocateAnyPages, 2, &address), EFI_SUCCESS);
  ASSERT_LT(address + 0x2000, 0x100000000ull);
  auto* bytes = static_cast<uint8_t*>(sim_phys(address));
  // Code under test may turn a physical address straight into a pointer, which works only while
  // the two are equal.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(bytes), address);
  std::memset(bytes, 0x42, 0x2000);
  // 0x1FFF is the last byte of the second page, so the whole allocation can be written.
  EXPECT_EQ(bytes[0x1FFF], 0x42);
  boot(sim).FreePages(address, 2);
  // 0x80000000 can be described in a memory map, as an earlier test does, but has no memory behind
  // it.
  EXPECT_NONFATAL_FAILURE(sim_phys(0x80000000), "outside");
}

}  // namespace
