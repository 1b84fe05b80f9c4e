#include "efi_stub/entry.h"

#include "efi_stub/cmdline.h"
#include "efi_stub/console.h"
#include "efi_stub/cpu_state.h"
#include "efi_stub/display.h"
#include "efi_stub/efi_vars.h"
#include "efi_stub/fdt_handoff.h"
#include "efi_stub/files.h"
#include "efi_stub/initrd.h"
#include "efi_stub/memory.h"
#include "efi_stub/placement.h"
#include "efi_stub/protocols.h"
#include "efi_stub/random_seed.h"
#include "efi_stub/raw_bytes.h"
#include "efi_stub/secure_boot.h"
#include "efi_stub/tpm_log.h"
#include "lib/fdt/libfdt.h"
#include "lib/string_routines.h"

namespace {

constexpr EFI_GUID memreserve_table_guid = {
    0x888EB0C6, 0x8EDE, 0x4FF5, {0xA8, 0xF0, 0x9A, 0xEE, 0x5C, 0xB9, 0x77, 0xC2}};

// Read by the kernel: no reservations.
struct memreserve_entry {
  uint32_t size;
  uint32_t count;
  uint64_t next;
};
static_assert(sizeof(memreserve_entry) == 16);

constexpr uint32_t initrd_limit_align_mask = 0xFFC00000;  // 4 MiB
constexpr uint32_t initrd_limit_above = 0x20000000;       // 512 MiB
constexpr uint32_t runtime_services_all = 0x3FFF;
constexpr uint32_t runtime_set_virtual_address_map = 0x80;
// The largest R, 0xFFFFFFFF, gives an offset of 0x7EFFFFFF, so the base chosen stays below
// 0x20000000 + 0x7F000000 = 0x9F000000.
constexpr uint32_t random_base_scale = 1016;  // offset = R x 1016 / 2^11, below 0x7F000000
constexpr unsigned random_base_shift = 11;
constexpr uint32_t no_limit = 0xFFFFFFFF;
// The decompressed kernel must end inside the reservation.
constexpr uint32_t kernel_size_limit = kernel_reserve_size + kernel_reserve_offset - kernel_entry_offset_uefi;

constexpr CHAR16 dtb_option[] = u"dtb=";

// What the sequence holds; every field not yet obtained is 0 or null, which
// its release treats as nothing to release.
struct boot_holdings {
  char* cmdline;
  display_info* display;
  uint32_t kernel_dest;
  uint32_t image_size;
  uint32_t reserve_addr;
  uint32_t reserve_size;
  uint32_t files_fdt_addr;  // tree loaded from "dtb=" files
  uint32_t files_fdt_size;
  uint32_t initrd_addr;
  uint32_t initrd_size;        // bytes loaded, handed on to the kernel
  uint32_t initrd_alloc_size;  // bytes of its pages, released on failure
};

// The failure paths' releases, in their fixed order.
EFI_STATUS give_back(boot_holdings& held, EFI_STATUS status) {
  // The new tree and the memory map are not among these: handoff_fdt_and_exit drops its own
  // allocations before it reports a failure. The status passes through unchanged, so callers can
  // return this call directly.
  release_pages(held.initrd_alloc_size, held.initrd_addr);
  release_pages(held.files_fdt_size, held.files_fdt_addr);
  release_pages(held.image_size, held.kernel_dest);
  release_pages(held.reserve_size, held.reserve_addr);
  withdraw_display_info(held.display);
  sys_table_ptr->BootServices->FreePool(held.cmdline);
  return status;
}

void setup_display(EFI_BOOT_SERVICES* bs, boot_holdings& held) {
  UINTN size = 0;
  // A probe with size 0: EFI_BUFFER_TOO_SMALL is the answer that at least one graphics output
  // handle exists, and size then holds the bytes needed for the handle list. Any other status ends
  // the set-up quietly.
  if (bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr) !=
      EFI_BUFFER_TOO_SMALL) {
    return;
  }
  display_info* info = publish_display_info();
  if (!info) return;
  if (configure_framebuffer(info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size) != EFI_SUCCESS) {
    withdraw_display_info(info);
    return;
  }
  held.display = info;
}

void read_firmware_properties() {
  const auto* properties = static_cast<const uint8_t*>(config_table_by_guid(EFI_PROPERTIES_TABLE_GUID));
  uint32_t protection = 0;
  if (properties) memcpy(&protection, properties + offsetof(EFI_PROPERTIES_TABLE, MemoryProtectionAttribute), 4);
  pe_data_nx_flag = protection & 1;

  const auto* rt_properties = static_cast<const uint8_t*>(config_table_by_guid(EFI_RT_PROPERTIES_TABLE_GUID));
  // A missing table counts as every service being supported, so opt_novamap changes only when a
  // table is present with bit 0x80 clear. An option already set is never cleared here.
  uint32_t supported = runtime_services_all;
  if (rt_properties) {
    memcpy(&supported, rt_properties + offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported), 4);
    supported &= runtime_services_all;
  }
  if (!(supported & runtime_set_virtual_address_map)) opt_novamap = 1;
}

void randomise_runtime_base() {
  // Leaves the default base in place. With pe_data_nx_flag set, build_runtime_map does not use the
  // base at all.
  if (opt_nokaslr || pe_data_nx_flag) return;
  uint8_t bytes[4];
  if (rng_read_bytes(sizeof bytes, bytes) != EFI_SUCCESS) return;
  // Widened to 64 bits because the product with 1016 can exceed 32. R = 0x80000000 gives an offset
  // of 0x3F800000 and a base of 0x5F800000.
  const uint64_t r = read_le32(bytes);
  runtime_virt_base = runtime_virt_base_default + ((r * random_base_scale) >> random_base_shift);
}

void publish_memreserve(EFI_BOOT_SERVICES* bs) {
  void* block = nullptr;
  if (allocate_pool(EfiLoaderData, sizeof(memreserve_entry), &block) != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  const memreserve_entry empty = {0, 0, 0};
  memcpy(block, &empty, sizeof empty);
  if (bs->InstallConfigurationTable(&memreserve_table_guid, block) != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
  }
}

// Kernel destination rounded down to 4 MiB plus 512 MiB, at most the top of
// the 32-bit space.
uint32_t initrd_limit(uint32_t kernel_dest) {
  // 0x40208000 rounds down to 0x40000000 and gives 0x60000000. A base of 0xE0000000 would wrap to
  // 0 when 512 MiB is added, so the comparison subtracts instead and the result is 0xFFFFFFFF.
  const uint32_t base = kernel_dest & initrd_limit_align_mask;
  return base > no_limit - initrd_limit_above ? no_limit : base + initrd_limit_above;
}

}  // namespace

extern "C" EFI_STATUS uefi_boot_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  sys_table_ptr = system_table;
  if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

  EFI_STATUS status = check_cpu_and_record_state();
  if (status != EFI_SUCCESS) return status;

  EFI_BOOT_SERVICES* bs = system_table->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
  status = handle_protocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&image));
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
    return status;
  }

  // Earlier failures return directly because nothing is held yet; once the command line exists,
  // they go through give_back.
  boot_holdings held = {};
  UINTN cmdline_size = 0;
  held.cmdline = load_options_to_utf8(image, &cmdline_size);
  if (!held.cmdline) {
    log_message(EFI_LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }
  status = apply_boot_options(held.cmdline);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to parse options\n");
    return give_back(held, status);
  }
  log_message(EFI_LOG_INFO "Booting Vorek Kernel...\n");
  // Where the firmware put the image (and with it bss, stack and scratch heap).
  log_message(EFI_LOG_DEBUG "DEBUG: image loaded at %p, 0x%llx bytes\n", image->ImageBase, image->ImageSize);

  setup_display(bs, held);

  // Decompressed beyond the reservation, the kernel would overwrite memory
  // the image does not own.
  const uint32_t kernel_size = read_le32(payload_size_word);
  if (kernel_size > kernel_size_limit) {
    log_message(EFI_LOG_ERROR "ERROR: Kernel of 0x%x bytes exceeds the 0x%x bytes reserved for it\n",
                kernel_size, kernel_size_limit);
    return give_back(held, EFI_LOAD_ERROR);
  }
  status = place_kernel_image(&held.kernel_dest, &held.image_size, &held.reserve_addr, &held.reserve_size);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to relocate kernel\n");
    return give_back(held, status);
  }

  publish_tpm_event_log();

  // Files named by dtb= are loaded only on a definite "disabled" answer; any other result takes
  // the branch that ignores them.
  if (query_secure_boot_state() == secure_boot_disabled) {
    uint32_t addr = 0;
    uint32_t size = 0;
    // The length is in bytes without the terminator: 10 - 2 = 8, the four characters of the
    // option.
    status = load_files_named_by_option(image, dtb_option, sizeof dtb_option - sizeof(CHAR16), no_limit,
                                        no_limit, &addr, &size);
    if (status != EFI_SUCCESS) {
      log_message(EFI_LOG_ERROR "ERROR: Failed to load device tree!\n");
      return give_back(held, status);
    }
    held.files_fdt_addr = addr;
    held.files_fdt_size = size;
  } else if (strstr(held.cmdline, "dtb=")) {
    log_message(EFI_LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
  }

  void* given_fdt = nullptr;
  uint32_t given_fdt_size = 0;
  // A tree from files wins over the firmware's. If neither exists, given_fdt stays null, which
  // makes build_handoff_tree create an empty one.
  if (held.files_fdt_addr != 0) {
    given_fdt = as_pointer(held.files_fdt_addr);
    given_fdt_size = held.files_fdt_size;
    log_message(EFI_LOG_INFO "Using DTB from command line\n");
  } else {
    given_fdt = find_firmware_dtb(&given_fdt_size);
    if (given_fdt) {
      log_message(EFI_LOG_INFO "Using DTB from configuration table\n");
    } else {
      log_message(EFI_LOG_INFO "Generating empty DTB\n");
    }
  }

  if (!opt_noinitrd) {
    uint32_t addr = 0;
    uint32_t size = 0;
    uint32_t alloc_size = 0;
    // A failed load leaves the held initrd fields 0, so the boot goes on and the hand-off writes
    // no initrd properties. The limit is derived from kernel_dest, so the kernel has to be placed
    // first.
    if (load_initrd_from_media_path(&addr, &size, &alloc_size, initrd_limit(held.kernel_dest)) == EFI_SUCCESS) {
      held.initrd_addr = addr;
      held.initrd_size = size;
      held.initrd_alloc_size = alloc_size;
    } else {
      log_message(EFI_LOG_ERROR "ERROR: Failed to load initrd!\n");
    }
  }

  publish_random_seed();
  read_firmware_properties();
  randomise_runtime_base();
  // Configuration tables are installed through boot services, so this has to happen before the
  // hand-off exits them.
  publish_memreserve(bs);

  uint32_t new_fdt = 0;
  // Success means boot services have ended, so nothing after the check may release memory or
  // return to the firmware. The command line and any given tree have been copied into the new tree
  // by then.
  status = handoff_fdt_and_exit(image_handle, &new_fdt, held.initrd_addr, held.initrd_size, held.cmdline,
                                given_fdt, given_fdt_size);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    return give_back(held, status);
  }

  record_cpu_state_at_exit();
  enter_from_uefi(held.kernel_dest, new_fdt, fdt_totalsize(as_pointer(new_fdt)));
}
