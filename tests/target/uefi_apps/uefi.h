// UEFI records the test applications use, for 32-bit Arm (pointers and UINTN
// are 4 bytes, UINT64 is 8-byte aligned). Only the members the applications
// call are typed; the rest are placeholders that keep the offsets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace uefi {

using Status = uint32_t;
using Handle = void*;
using Char16 = char16_t;

constexpr Status k_success = 0;
// Errors have the top bit set over a small code, so 0x80000005 is this bit plus 5. The
// applications compare with k_success exactly, which makes a non-zero status without this bit
// count as a failure too.
constexpr Status k_error_bit = 0x80000000u;
// Also the normal answer to a size query: a load_file call with a null buffer returns this and
// stores the needed size, after which the caller allocates and calls again.
constexpr Status k_buffer_too_small = 0x80000005u;
constexpr Status k_not_found = 0x8000000Eu;

// d1 to d3 are little-endian integers in memory while d4 is plain bytes, so k_fdt_table_guid
// starts D5 21 B6 B1.
struct Guid {
  uint32_t d1;
  uint16_t d2, d3;
  uint8_t d4[8];
};
static_assert(sizeof(Guid) == 16);

struct TableHeader {
  uint64_t signature;
  uint32_t revision, header_size, crc32, reserved;
};
static_assert(sizeof(TableHeader) == 24);

// Header of a variable-length node. length is little-endian, counts these 4 bytes too and leads to
// the next node; as a byte pair it lets nodes start at odd addresses. The RAM-disk path is a
// vendor node of 4 + 16 bytes and an end node of 4, 24 in all.
struct DevicePath {
  uint8_t type, sub_type, length[2];
};
constexpr uint8_t k_dp_media = 4, k_dp_end = 0x7F;
constexpr uint8_t k_dp_media_vendor = 3, k_dp_media_file_path = 4;
// Ends the whole path. Both type and sub-type must match, because an end node with another
// sub-type only separates path instances.
constexpr uint8_t k_dp_end_entire = 0xFF;

struct SimpleTextOutput;
using TextString = Status (*)(SimpleTextOutput*, const Char16*);
struct SimpleTextOutput {
  void* reset;
  TextString output_string;
};

struct BootServices;
struct RuntimeServices;

// The system table points to an array of these, so the size is also the stride: padding would
// misplace every entry after the first.
struct ConfigurationTable {
  Guid vendor_guid;
  void* vendor_table;
};
static_assert(sizeof(ConfigurationTable) == 20);

struct SystemTable {
  TableHeader hdr;
  Char16* firmware_vendor;
  uint32_t firmware_revision;
  Handle console_in_handle;
  void* con_in;
  Handle console_out_handle;
  SimpleTextOutput* con_out;
  Handle standard_error_handle;
  void* std_err;
  RuntimeServices* runtime_services;
  BootServices* boot_services;
  uint32_t number_of_table_entries;
  ConfigurationTable* configuration_table;
};
static_assert(offsetof(SystemTable, con_out) == 44 && offsetof(SystemTable, boot_services) == 60);
static_assert(offsetof(SystemTable, number_of_table_entries) == 64 &&
              offsetof(SystemTable, configuration_table) == 68);

enum class AllocateType : uint32_t { any_pages = 0, max_address = 1, address = 2 };
enum class MemoryType : uint32_t { loader_data = 2, boot_services_data = 4 };

// The firmware fills this table by position, so a slot's offset is 24 + 4 * index:
// locate_protocol, index 37, lies at 172. Adding, dropping or reordering a member would send later
// calls to the wrong service.
struct BootServices {
  TableHeader hdr;
  void* raise_tpl;
  void* restore_tpl;
  // The address is 64 bits wide even with 4-byte pointers. *memory is read as well as written for
  // max_address and address.
  Status (*allocate_pages)(AllocateType, MemoryType, uint32_t pages, uint64_t* memory);
  Status (*free_pages)(uint64_t memory, uint32_t pages);
  void* get_memory_map;
  Status (*allocate_pool)(MemoryType, uint32_t size, void** buffer);
  Status (*free_pool)(void* buffer);
  void* create_event;
  void* set_timer;
  void* wait_for_event;
  void* signal_event;
  void* close_event;
  void* check_event;
  // A null *Handle makes the firmware create a handle and store it there; passing the same
  // variable again adds a second protocol to that handle. The interface is kept by pointer and
  // must outlive the call.
  Status (*install_protocol_interface)(Handle*, const Guid*, uint32_t interface_type, void*);
  void* reinstall_protocol_interface;
  void* uninstall_protocol_interface;
  Status (*handle_protocol)(Handle, const Guid*, void** interface);
  void* reserved;
  void* register_protocol_notify;
  void* locate_handle;
  // *path is advanced past the matched part, so callers pass a copy of the pointer. After a full
  // match it stands at the end node.
  Status (*locate_device_path)(const Guid*, DevicePath** path, Handle* device);
  void* install_configuration_table;
  // With a null source the firmware reads the image from path itself. The image does not run yet,
  // which leaves time to set its load options before start_image.
  Status (*load_image)(bool boot_policy, Handle parent, DevicePath* path, void* source,
                       uint32_t source_size, Handle* image);
  Status (*start_image)(Handle image, uint32_t* exit_data_size, Char16** exit_data);
  void* exit;
  void* unload_image;
  void* exit_boot_services;
  void* get_next_monotonic_count;
  void* stall;
  void* set_watchdog_timer;
  void* connect_controller;
  void* disconnect_controller;
  void* open_protocol;
  void* close_protocol;
  void* open_protocol_information;
  void* protocols_per_handle;
  // The firmware allocates the handle array from pool, and the caller releases it with free_pool
  // after a success.
  Status (*locate_handle_buffer)(uint32_t search_type, const Guid* protocol, void* key,
                                 uint32_t* count, Handle** buffer);
  Status (*locate_protocol)(const Guid*, void* registration, void** interface);
};
static_assert(offsetof(BootServices, allocate_pages) == 32 && offsetof(BootServices, allocate_pool) == 44);
static_assert(offsetof(BootServices, install_protocol_interface) == 76);
static_assert(offsetof(BootServices, handle_protocol) == 88 && offsetof(BootServices, locate_device_path) == 104);
static_assert(offsetof(BootServices, load_image) == 112 && offsetof(BootServices, start_image) == 116);
static_assert(offsetof(BootServices, locate_handle_buffer) == 168 && offsetof(BootServices, locate_protocol) == 172);
constexpr uint32_t k_by_protocol = 2;

struct RuntimeServices {
  TableHeader hdr;
  void* get_time;
  void* set_time;
  void* get_wakeup_time;
  void* set_wakeup_time;
  void* set_virtual_address_map;
  void* convert_pointer;
  // *data_size holds the buffer's capacity on entry and the variable's length on return, so a
  // one-byte variable read into 8 bytes changes it from 8 to 1.
  Status (*get_variable)(const Char16* name, const Guid* vendor, uint32_t* attributes,
                         uint32_t* data_size, void* data);
  void* get_next_variable_name;
  // For time-based authenticated variables, data begins with the authentication descriptor, and
  // data_size counts it along with the new value.
  Status (*set_variable)(const Char16* name, const Guid* vendor, uint32_t attributes,
                         uint32_t data_size, const void* data);
};
static_assert(offsetof(RuntimeServices, get_variable) == 48 && offsetof(RuntimeServices, set_variable) == 56);

// image_base ends at 36, and the alignment of uint64_t puts image_size at 40. A launcher writes
// load_options and load_options_size here between loading and starting a child; the size is in
// bytes, not characters.
struct LoadedImage {
  uint32_t revision;
  Handle parent_handle;
  SystemTable* system_table;
  Handle device_handle;
  DevicePath* file_path;
  void* reserved;
  uint32_t load_options_size;
  void* load_options;
  void* image_base;
  uint64_t image_size;
  uint32_t image_code_type, image_data_type;
  void* unload;
};
static_assert(offsetof(LoadedImage, device_handle) == 12 && offsetof(LoadedImage, load_options_size) == 24);
static_assert(offsetof(LoadedImage, load_options) == 28 && offsetof(LoadedImage, image_size) == 40);

struct File;
struct File {
  uint64_t revision;
  // mode and attributes must stay 64-bit: narrower types would change where the Arm calling
  // convention places the arguments.
  Status (*open)(File*, File** out, const Char16* name, uint64_t mode, uint64_t attributes);
  Status (*close)(File*);
  void* remove;
  // *size is the capacity on entry and the number of bytes read on return; zero means the end of
  // the file.
  Status (*read)(File*, uint32_t* size, void* buffer);
};
static_assert(offsetof(File, open) == 8 && offsetof(File, read) == 20);
constexpr uint64_t k_file_mode_read = 1;

struct SimpleFileSystem {
  uint64_t revision;
  Status (*open_volume)(SimpleFileSystem*, File** root);
};
static_assert(offsetof(SimpleFileSystem, open_volume) == 8);

// boot_policy must be false for this protocol. The caller passes the path remainder left by
// locate_device_path.
struct LoadFile2 {
  Status (*load_file)(LoadFile2*, DevicePath* path, bool boot_policy, uint32_t* size, void* buffer);
};

struct Tcg2 {
  void* get_capability;
  // last_entry is the address where the last event starts, not the end of the log. With location
  // 0x1000 and last_entry 0x1040 the last event is at offset 0x40, and its own length must be
  // added to get the log's size.
  Status (*get_event_log)(Tcg2*, uint32_t format, uint64_t* location, uint64_t* last_entry,
                          bool* truncated);
};
// The values are consecutive, which lets a loop from the first to the second visit both formats.
constexpr uint32_t k_tcg2_log_format_tcg_1_2 = 1, k_tcg2_log_format_tcg_2 = 2;

// Variable attributes.
constexpr uint32_t k_var_non_volatile = 0x01, k_var_bootservice_access = 0x02,
                   k_var_runtime_access = 0x04, k_var_time_based_authenticated = 0x20;

// GUIDs.
constexpr Guid k_loaded_image_guid{0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr Guid k_device_path_guid{0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr Guid k_simple_file_system_guid{0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr Guid k_load_file2_guid{0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr Guid k_gop_guid{0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr Guid k_rng_guid{0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr Guid k_pci_io_guid{0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
constexpr Guid k_tcg2_guid{0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr Guid k_global_variable_guid{0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// Namespace of db, whereas PK, KEK, SecureBoot and SetupMode live under k_global_variable_guid. A
// variable is identified by name and GUID together, so the wrong one addresses a different
// variable.
constexpr Guid k_image_security_database_guid{0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};
// Names a vendor media node inside a device path, not a protocol to look up.
constexpr Guid k_initrd_media_guid{0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
// Compared with the vendor_guid of configuration-table entries; the protocol lookup services do
// not find it.
constexpr Guid k_fdt_table_guid{0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
// Tables the boot image publishes for the kernel.
constexpr Guid k_cpu_state_table_guid{0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
constexpr Guid k_display_table_guid{0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
constexpr Guid k_seed_table_guid{0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr Guid k_tpm_log_table_guid{0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr Guid k_memreserve_table_guid{0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

}  // namespace uefi
