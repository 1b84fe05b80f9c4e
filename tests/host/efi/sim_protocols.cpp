// Firmware model: handles and protocols, device paths, configuration tables,
// the loaded image and the RAM-disk provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "efi_stub/initrd.h"
#include "tests/host/efi/sim_firmware.h"
#include "tests/host/efi/sim_internal.h"

namespace {

// A handle is the address of its record. Comparing addresses, without dereferencing the handle,
// lets an unknown or null handle come back as null.
sim_handle_record* record_of(sim_firmware& sim, EFI_HANDLE handle) {
  for (sim_handle_record& record : sim.handles)
    if (&record == handle) return &record;
  return nullptr;
}

// The handle's entry for the protocol, or null; an installed interface may itself be null.
const sim_protocol_entry* entry_on(const sim_handle_record& record, const EFI_GUID& guid) {
  for (const sim_protocol_entry& entry : record.protocols)
    if (sim_guid_equal(entry.guid, guid)) return &entry;
  return nullptr;
}

// The length is little-endian in bytes 2 and 3 of the node and includes the 4-byte header.
uint16_t node_length(const uint8_t* node) { return static_cast<uint16_t>(node[2] | (node[3] << 8)); }

// Bytes of a device path before its end node, stepping node by node; at most limit bytes.
size_t path_bytes(const uint8_t* path, size_t limit) {
  size_t offset = 0;
  while (offset + 4 <= limit && path[offset] != END_DEVICE_PATH_TYPE) {
    const uint16_t length = node_length(path + offset);
    // A length under 4 cannot cover the node's own header, and a zero would keep the loop on the
    // same node forever.
    if (length < 4) break;
    offset += length;
  }
  return offset;
}

EFI_STATUS EFIAPI sim_handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  EFI_STATUS status;
  // When sim_count_call returns true, status already holds the answer and the service ends without
  // doing its work. The other services here follow the same pattern.
  if (sim_count_call(sim_service::handle_protocol, status)) return status;
  sim_handle_record* record = record_of(*sim_active, handle);
  if (!record || !protocol || !interface) return EFI_INVALID_PARAMETER;
  const sim_protocol_entry* found = entry_on(*record, *protocol);
  // Absence is judged by the entry, not by its interface, so a protocol installed with a null
  // interface still succeeds and yields null.
  if (!found) return EFI_UNSUPPORTED;
  *interface = found->interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sim_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void*, UINTN* size,
                                    EFI_HANDLE* buffer) {
  EFI_STATUS status;
  if (sim_count_call(sim_service::locate_handle, status)) return status;
  // AllHandles ignores the GUID, so only a ByProtocol search needs one.
  if (!size || (type == ByProtocol && !protocol)) return EFI_INVALID_PARAMETER;
  if (type != ByProtocol && type != AllHandles) return EFI_UNSUPPORTED;
  std::vector<EFI_HANDLE> found;
  for (sim_handle_record& record : sim_active->handles)
    if (type == AllHandles || entry_on(record, *protocol)) found.push_back(&record);
  if (found.empty()) return EFI_NOT_FOUND;
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // This test comes before the null check on buffer so that the usual size query works: with three
  // matches and 8-byte handles, a call with size 0 and no buffer gets 24 and EFI_BUFFER_TOO_SMALL.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  std::copy(found.begin(), found.end(), buffer);
  *size = needed;
  return EFI_SUCCESS;
}

// The handle with the protocol whose device path is the longest node-wise
// prefix of *path; *path moves past the matched nodes.
EFI_STATUS EFIAPI sim_locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                         EFI_HANDLE* device) {
  EFI_STATUS status;
  if (sim_count_call(sim_service::locate_device_path, status)) return status;
  if (!protocol || !path || !*path || !device) return EFI_INVALID_PARAMETER;
  const auto* wanted = reinterpret_cast<const uint8_t*>(*path);
  // The caller passes no length, so the wanted path must be closed by an end node; that node is
  // what stops the walk.
  const size_t wanted_size = path_bytes(wanted, SIZE_MAX);
  sim_handle_record* best = nullptr;
  size_t best_size = 0;
  for (sim_handle_record& record : sim_active->handles) {
    if (record.device_path.empty() || !entry_on(record, *protocol)) continue;
    // Sizes leave out the end node, so a handle's path can match the front of a longer one. If the
    // handle's nodes take 12 bytes and the wanted path has nodes of 12 and 8, the match is 12 and
    // *path moves on to the 8-byte node.
    const size_t size = path_bytes(record.device_path.data(), record.device_path.size());
    if (size > wanted_size || std::memcmp(record.device_path.data(), wanted, size) != 0) continue;
    // The match must end at a node boundary of the wanted path.
    if (path_bytes(wanted, size) != size) continue;
    // Testing best separately lets a path made of nothing but an end node match with size 0. The
    // strict comparison keeps the earlier handle when two match equally far.
    if (!best || size > best_size) {
      best = &record;
      best_size = size;
    }
  }
  // On failure neither *device nor *path has been changed.
  if (!best) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(wanted + best_size));
  return EFI_SUCCESS;
}

// No RegisterProtocolNotify in the model: any registration key is invalid.
EFI_STATUS EFIAPI sim_locate_protocol(const EFI_GUID* protocol, void* registration, void** interface) {
  EFI_STATUS status;
  if (sim_count_call(sim_service::locate_protocol, status)) return status;
  if (!protocol || !interface || registration) return EFI_INVALID_PARAMETER;
  // Handles are searched in creation order, so the oldest one carrying the protocol wins.
  for (sim_handle_record& record : sim_active->handles) {
    if (const sim_protocol_entry* found = entry_on(record, *protocol)) {
      *interface = found->interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

// The system table points straight into the vector's storage, which may move when it grows. This
// must run after every change to config_tables, or the pointer and count go stale.
void sync_config_tables(sim_firmware& sim) {
  sim.system_table.NumberOfTableEntries = sim.config_tables.size();
  sim.system_table.ConfigurationTable = sim.config_tables.empty() ? nullptr : sim.config_tables.data();
}

EFI_STATUS install_table(sim_firmware& sim, const EFI_GUID& guid, void* table) {
  auto it = std::find_if(sim.config_tables.begin(), sim.config_tables.end(),
                         [&](const EFI_CONFIGURATION_TABLE& entry) { return sim_guid_equal(entry.VendorGuid, guid); });
  // A null table means removal, so null is never stored as an entry; removing a GUID that is not
  // there is an error and leaves the list as it was.
  if (!table) {
    if (it == sim.config_tables.end()) return EFI_NOT_FOUND;
    sim.config_tables.erase(it);
  } else if (it != sim.config_tables.end()) {
    it->VendorTable = table;
  } else {
    sim.config_tables.push_back({guid, table});
  }
  sync_config_tables(sim);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sim_install_configuration_table(const EFI_GUID* guid, void* table) {
  sim_firmware& sim = *sim_active;
  EFI_STATUS status;
  if (!sim_count_call(sim_service::install_configuration_table, status))
    status = guid ? install_table(sim, *guid, table) : EFI_INVALID_PARAMETER;
  // Refused and injected calls are recorded too, with a zeroed GUID standing in for a null one.
  sim.config_table_calls.push_back({guid ? *guid : EFI_GUID{}, table, status});
  return status;
}

// Records only a disconnection of every driver from every child: the model has
// no drivers, so one that names a driver or a child disconnects nothing.
EFI_STATUS EFIAPI sim_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  EFI_STATUS status;
  if (sim_count_call(sim_service::disconnect_controller, status)) return status;
  if (!record_of(*sim_active, controller)) return EFI_INVALID_PARAMETER;
  if (driver || child) return EFI_SUCCESS;
  sim_active->disconnected.push_back(controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sim_load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                                BOOLEAN boot_policy, UINTN* size, void* buffer) {
  sim_firmware& sim = *sim_active;
  EFI_STATUS status;
  // Taken before the service overwrites *size, so the record below shows both what the caller
  // offered and what it got back.
  const UINTN size_in = size ? *size : 0;
  if (!sim_count_call(sim_service::load_file, status)) {
    const UINTN total = sim.initrd.size();
    if (self != &sim.load_file2 || !file_path || !size) {
      status = EFI_INVALID_PARAMETER;
    } else if (boot_policy) {
      status = EFI_UNSUPPORTED;  // LoadFile2 never boots
    } else if (!buffer || *size < total) {
      // A null buffer or one that is too small counts as a size probe. The override replaces the
      // answer and leaves *size alone, which lets a test have the probe fail or succeed without a
      // size.
      if (sim.initrd_probe_override) {
        status = sim.initrd_probe_status;
      } else {
        *size = total;
        status = EFI_BUFFER_TOO_SMALL;
      }
    } else {
      // The two knobs make the delivery disagree with the probe. With 100 bytes, short_by 30 and
      // long_by 5, 70 bytes are copied but *size says 75. The min keeps the subtraction from
      // wrapping when short_by exceeds the total.
      const UINTN delivered = total - std::min(total, sim.initrd_short_by);
      std::memcpy(buffer, sim.initrd.data(), delivered);
      *size = delivered + sim.initrd_long_by;
      status = EFI_SUCCESS;
    }
  }
  sim.load_file_calls.push_back({file_path, boot_policy, size_in, buffer, size ? *size : 0, status});
  return status;
}

}  // namespace

// Returns the protocol side of the model to its starting state. Clearing the handles invalidates
// every EFI_HANDLE given out earlier, so devices have to be installed after this call.
void sim_protocols_init(sim_firmware& sim) {
  sim.handles.clear();
  sim.disconnected.clear();
  sim.config_tables.clear();
  sim.config_table_calls.clear();
  // Done right after the clear so that the system table stops pointing at the old entries.
  sync_config_tables(sim);
  sim.loaded_image = {};
  sim.load_options.clear();
  // The image handle is the first record created after the clear; it carries no protocol until
  // sim_loaded_image installs one.
  sim.image_handle = sim_new_handle(sim);
  sim.load_file2 = {sim_load_file};
  sim.initrd.clear();
  sim.initrd_probe_override = false;
  sim.initrd_probe_status = EFI_SUCCESS;
  sim.initrd_short_by = 0;
  sim.initrd_long_by = 0;
  sim.load_file_calls.clear();
  EFI_BOOT_SERVICES& bs = sim.boot_services;
  bs.HandleProtocol = sim_handle_protocol;
  bs.LocateHandle = sim_locate_handle;
  bs.LocateDevicePath = sim_locate_device_path;
  bs.LocateProtocol = sim_locate_protocol;
  bs.InstallConfigurationTable = sim_install_configuration_table;
  bs.DisconnectController = sim_disconnect_controller;
}

// The handle is the new record's address, so sim.handles must be a container that keeps its
// elements in place while it grows.
EFI_HANDLE sim_new_handle(sim_firmware& sim) {
  sim.handles.emplace_back();
  return &sim.handles.back();
}

// Stores the interface pointer without copying what it points to, so the object must outlive its
// use through the firmware. A GUID already on the handle gets its interface replaced, which keeps
// one entry per GUID.
void sim_install_protocol(sim_firmware& sim, EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  sim_handle_record* record = record_of(sim, handle);
  if (!record) {
    // Marks the running test as failed but does not stop it; the protocol is simply not installed.
    ADD_FAILURE() << "sim_install_protocol: unknown handle";
    return;
  }
  for (sim_protocol_entry& entry : record->protocols) {
    if (sim_guid_equal(entry.guid, guid)) {
      entry.interface = interface;
      return;
    }
  }
  record->protocols.push_back({guid, interface});
}

void sim_set_device_path(sim_firmware& sim, EFI_HANDLE handle, const std::vector<uint8_t>& path) {
  sim_handle_record* record = record_of(sim, handle);
  if (!record) {
    ADD_FAILURE() << "sim_set_device_path: unknown handle";
    return;
  }
  record->device_path = path;
  // The published interface points into the record's own copy of the path. Assigning a new path
  // may move those bytes, so the protocol is installed again each time to refresh the pointer.
  sim_install_protocol(sim, handle, sim_device_path_protocol_guid, record->device_path.data());
}

const std::vector<EFI_HANDLE>& sim_disconnected(const sim_firmware& sim) { return sim.disconnected; }

void sim_add_config_table(sim_firmware& sim, const EFI_GUID& guid, void* table) { install_table(sim, guid, table); }

// Since install_table erases an entry instead of storing null, a null result means the GUID has no
// table.
void* sim_config_table(const sim_firmware& sim, const EFI_GUID& guid) {
  for (const EFI_CONFIGURATION_TABLE& entry : sim.config_tables)
    if (sim_guid_equal(entry.VendorGuid, guid)) return entry.VendorTable;
  return nullptr;
}

EFI_LOADED_IMAGE_PROTOCOL* sim_loaded_image(sim_firmware& sim, const std::u16string& load_options,
                                            EFI_HANDLE device_handle) {
  // The image points at this copy, so the caller's string may go away; a later call replaces the
  // options of the same single image.
  sim.load_options = load_options;
  EFI_LOADED_IMAGE_PROTOCOL& image = sim.loaded_image;
  image = {};
  image.Revision = 0x1000;
  image.SystemTable = &sim.system_table;
  image.DeviceHandle = device_handle;
  // The size is in bytes and leaves out the terminator: u"quiet" has 5 units and gives 10.
  image.LoadOptionsSize = static_cast<UINT32>(sim.load_options.size() * 2);
  image.LoadOptions = sim.load_options.empty() ? nullptr : sim.load_options.data();
  image.ImageCodeType = EfiLoaderCode;
  image.ImageDataType = EfiLoaderData;
  sim_install_protocol(sim, sim.image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image);
  return &image;
}

// The bytes live in sim.initrd, which every provider handle shares: a second call adds a handle
// but also changes what the first one serves.
EFI_HANDLE sim_initrd_provider(sim_firmware& sim, const std::vector<uint8_t>& bytes) {
  sim.initrd = bytes;
  EFI_HANDLE handle = sim_new_handle(sim);
  // The node length 20 is the 4-byte header plus the 16-byte GUID appended next. With the 4-byte
  // end node the path takes 24 bytes.
  std::vector<uint8_t> path = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
  const auto* guid = reinterpret_cast<const uint8_t*>(&VOREK_EFI_INITRD_MEDIA_GUID);
  path.insert(path.end(), guid, guid + sizeof(EFI_GUID));
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  sim_set_device_path(sim, handle, path);
  sim_install_protocol(sim, handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &sim.load_file2);
  return handle;
}
