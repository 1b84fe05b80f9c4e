// Files named on the command line, read from the image's own volume.
#pragma once
#include <cstdint>

#include "efi_stub/efi_types.h"

EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option,
                                      uint32_t option_size, uint32_t soft_limit, uint32_t hard_limit,
                                      uint32_t* load_addr, uint32_t* load_size);
