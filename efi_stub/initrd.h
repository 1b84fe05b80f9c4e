// The initial RAM disk from a LoadFile2 provider on the RAM-disk media path.
#pragma once
#include <cstdint>

#include "efi_stub/efi_types.h"

constexpr EFI_GUID VOREK_EFI_INITRD_MEDIA_GUID = {
    0x5568E427, 0x68FC, 0x4F3D, {0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68}};

// On success load_size is the bytes the provider loaded, never more than it
// was given room for, and alloc_size the bytes of the pages, which the caller
// releases with them; all three are 0 when no RAM disk is offered.
EFI_STATUS load_initrd_from_media_path(uint32_t* load_addr, uint32_t* load_size, uint32_t* alloc_size,
                                       uint32_t max);
