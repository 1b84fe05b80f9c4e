// Temporary: the configuration-table lookup until the memory services land.
#include <cstring>

#include "efi_stub/efi_vars.h"
#include "efi_stub/memory.h"

void* config_table_by_guid(EFI_GUID guid) {
  const UINTN count = sys_table_ptr->NumberOfTableEntries;
  const EFI_CONFIGURATION_TABLE* tables = sys_table_ptr->ConfigurationTable;
  for (UINTN i = 0; i < count; ++i)
    if (std::memcmp(&tables[i].VendorGuid, &guid, sizeof guid) == 0) return tables[i].VendorTable;
  return nullptr;
}
