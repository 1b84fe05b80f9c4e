// The initial RAM disk from a LoadFile2 provider on the RAM-disk media path.
#pragma once
#include <cstdint>

#include "efi_stub/efi_types.h"

inline constexpr EFI_GUID VOREK_EFI_INITRD_MEDIA_GUID = {
    0x5568E427, 0x68FC, 0x4F3D, {0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68}};

EFI_STATUS load_initrd_from_media_path(uint32_t* load_addr, uint32_t* load_size, uint32_t max);
