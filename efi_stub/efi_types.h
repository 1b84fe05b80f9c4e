// UEFI types, status values and the tables and protocol records the EFI stub
// uses, in the layouts UEFI defines. UINTN and pointers
// are 32 bits on the target and native on the host; the layout checks at the
// end hold for 32-bit Arm.
#pragma once
#include <cstddef>
#include <cstdint>

#define EFIAPI

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT32 = int32_t;
using UINTN = uintptr_t;
using CHAR16 = char16_t;
using BOOLEAN = uint8_t;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_VIRTUAL_ADDRESS = uint64_t;

// Status values: errors have the top bit of UINTN set.
inline constexpr EFI_STATUS efi_error_bit = EFI_STATUS(1) << (sizeof(EFI_STATUS) * 8 - 1);
// The value depends on the width of UINTN: code 14 is 0x8000000E on the target and
// 0x800000000000000E on a 64-bit host. Compare with the named constants, not with literals.
constexpr EFI_STATUS efi_error(unsigned code) { return efi_error_bit | code; }
// Tests the top bit alone, so UEFI warnings, which are non-zero without that bit, do not count as
// errors. A comparison with EFI_SUCCESS is stricter and catches them too.
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & efi_error_bit) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error(4);
// The usual answer to a size query: services with an in-out size argument write the needed byte
// count back along with this status, so the caller can allocate and try again.
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error(5);
inline constexpr EFI_STATUS EFI_NOT_READY = efi_error(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = efi_error(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = efi_error(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = efi_error(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = efi_error(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = efi_error(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error(20);
inline constexpr EFI_STATUS EFI_ABORTED = efi_error(21);
// The numbers are UEFI's own, so the jump from 21 to 26 has to stay; closing the gap would make
// the constants differ from what firmware returns.
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = efi_error(27);

// The first three fields are integers in native byte order and the last eight are plain bytes. On
// a little-endian machine a Data1 of 0x5B1B31A1 therefore lies in memory as A1 31 1B 5B.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

// Asked for on the image's own handle to learn where the image was loaded and with which options.
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// The values come from the order alone, for example EfiLoaderData is 2 and EfiConventionalMemory
// is 7. Inserting or removing an entry would shift the types passed to and read from firmware. The
// fixed 32-bit base type matches the Type field of a memory descriptor.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  // Stays reserved after ExitBootServices, which suits tables that the kernel reads later, such as
  // the display information.
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType,
};

// Decides how AllocatePages reads its Memory argument: ignored on entry for any pages, an upper
// limit for a maximum address, the exact place for a fixed address. The address obtained comes
// back in the same variable, which must therefore be set beforehand in the last two cases.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// SetTimer counts in units of 100 ns, so one microsecond is 10 units and ten seconds are
// 100000000. TimerRelative fires once after that time, TimerPeriodic repeatedly.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

// The search type selects which LocateHandle arguments matter. ByProtocol uses the GUID and
// ignores SearchKey, so configure_framebuffer passes null there.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

// Event type bits for CreateEvent. A timer event may also carry one of the notify bits, while the
// two notify bits exclude each other.
inline constexpr UINT32 EVT_TIMER = 0x80000000;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;

// Starts each of the system, boot and runtime tables. Its 24 bytes contain no padding, so the
// first member after it lies at offset 24 on the target.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// Stored little-endian, the lowest byte 0x49 comes first in memory, which makes the text read
// forwards there.
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"

// Four padding bytes follow Type because the addresses need 8-byte alignment. Firmware may use
// larger descriptors than this one, so a map must be walked by the DescriptorSize from
// GetMemoryMap, not by sizeof. Page counts are in 4 KiB units: 256 pages are 1 MiB.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};

// A key without a character, such as an arrow, sets ScanCode and leaves UnicodeChar 0; a printable
// key does the reverse.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

// Declared ahead because the function pointer types below name these records before they are
// defined.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_RUNTIME_SERVICES;

using EFI_INPUT_RESET = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
using EFI_INPUT_READ_KEY = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  // Does not block: without a pending key it returns EFI_NOT_READY. Waiting is done by passing
  // WaitForKey to WaitForEvent.
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;
};

using EFI_TEXT_STRING = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  void* Reset;
  // Must remain the second slot, at offset 4 on the target. Its string parameter is not const, so
  // a caller holding a const string has to cast.
  EFI_TEXT_STRING OutputString;
  void* TestString;
  void* QueryMode;
  void* SetMode;
  void* SetAttribute;
  void* ClearScreen;
  void* SetCursorPosition;
  void* EnableCursor;
  void* Mode;
};

using EFI_EVENT_NOTIFY = void(EFIAPI*)(EFI_EVENT Event, void* Context);

using EFI_ALLOCATE_PAGES = EFI_STATUS(EFIAPI*)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS* Memory);
using EFI_FREE_PAGES = EFI_STATUS(EFIAPI*)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
using EFI_GET_MEMORY_MAP = EFI_STATUS(EFIAPI*)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                               UINTN* DescriptorSize, UINT32* DescriptorVersion);
using EFI_ALLOCATE_POOL = EFI_STATUS(EFIAPI*)(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer);
using EFI_FREE_POOL = EFI_STATUS(EFIAPI*)(void* Buffer);
using EFI_CREATE_EVENT = EFI_STATUS(EFIAPI*)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             void* NotifyContext, EFI_EVENT* Event);
using EFI_SET_TIMER = EFI_STATUS(EFIAPI*)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
using EFI_WAIT_FOR_EVENT = EFI_STATUS(EFIAPI*)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
using EFI_CLOSE_EVENT = EFI_STATUS(EFIAPI*)(EFI_EVENT Event);
using EFI_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface);
using EFI_LOCATE_HANDLE = EFI_STATUS(EFIAPI*)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                              void* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
using EFI_LOCATE_DEVICE_PATH = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                   EFI_HANDLE* Device);
using EFI_INSTALL_CONFIGURATION_TABLE = EFI_STATUS(EFIAPI*)(const EFI_GUID* Guid, void* Table);
using EFI_EXIT_BOOT_SERVICES = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, UINTN MapKey);
using EFI_STALL = EFI_STATUS(EFIAPI*)(UINTN Microseconds);
using EFI_DISCONNECT_CONTROLLER = EFI_STATUS(EFIAPI*)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
using EFI_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, void* Registration, void** Interface);

// Slots the EFI stub never calls are kept as untyped pointers.
struct EFI_BOOT_SERVICES {
  // Calls go through the slot's offset, so the order is the binary interface. On the target the
  // 24-byte header and 44 pointers of 4 bytes make 200 bytes; a missing or extra slot would make
  // later calls reach the wrong service.
  EFI_TABLE_HEADER Hdr;
  void* RaiseTPL;
  void* RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  // Returns a key naming the current state of the map. An allocation or free afterwards can change
  // the map and make that key stale, so the final call belongs right before ExitBootServices.
  EFI_GET_MEMORY_MAP GetMemoryMap;
  // The block must be given back with FreePool, not FreePages, and its contents are not cleared.
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  void* SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  void* CheckEvent;
  void* InstallProtocolInterface;
  void* ReinstallProtocolInterface;
  void* UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Not a service, but the place must be kept: LocateHandle after it is expected at offset 100 on
  // the target.
  void* Reserved;
  void* RegisterProtocolNotify;
  // BufferSize counts bytes, not handles, both in and out. With 4-byte handles a returned 12 means
  // three.
  EFI_LOCATE_HANDLE LocateHandle;
  // Moves the caller's path pointer on to the part that the found device did not match, so keep a
  // copy if the start is needed later.
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  // Adds or replaces the entry for the GUID, and removes it when Table is null. The pointer itself
  // is stored, so the memory must live as long as the entry does.
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  void* LoadImage;
  void* StartImage;
  void* Exit;
  void* UnloadImage;
  // Fails with EFI_INVALID_PARAMETER on a stale map key, in which case the map has to be fetched
  // again. After success neither boot services nor the firmware console may be used.
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  void* GetNextMonotonicCount;
  // Counts microseconds, so the 10000000 passed by list_modes is ten seconds.
  EFI_STALL Stall;
  void* SetWatchdogTimer;
  void* ConnectController;
  // A null driver handle stands for all drivers managing the controller, and a null child handle
  // for all its children.
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  void* OpenProtocol;
  void* CloseProtocol;
  void* OpenProtocolInformation;
  void* ProtocolsPerHandle;
  void* LocateHandleBuffer;
  // Finds the first instance without telling which handle carries it. Where the choice of handle
  // matters, as for graphics outputs, LocateHandle and HandleProtocol are needed instead.
  EFI_LOCATE_PROTOCOL LocateProtocol;
  void* InstallMultipleProtocolInterfaces;
  void* UninstallMultipleProtocolInterfaces;
  void* CalculateCrc32;
  void* CopyMem;
  void* SetMem;
  void* CreateEventEx;
};

// An element of the array in the system table, searched by GUID. It takes 20 bytes on the target
// but 24 with 8-byte pointers, so step by element and not by a fixed byte count.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void* VendorTable;
};

// On the target twelve 4-byte members follow the header, which gives 24 + 48 = 72 bytes.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  // Usable only until ExitBootServices succeeds; RuntimeServices stays valid beyond that.
  EFI_BOOT_SERVICES* BootServices;
  // Installing or removing a configuration table can change both this count and the array's
  // address, so read the two afresh instead of caching them.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  // Counts bytes, not characters: ten UCS-2 characters are 20. The options are raw binary data, so
  // a terminating NUL cannot be assumed.
  UINT32 LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  // Needs 8-byte alignment, so four padding bytes follow ImageBase on the target and this field
  // lies at 40 instead of 36.
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  void* Unload;
};


// Runtime services: the EFI stub calls SetVirtualAddressMap and GetVariable.
using EFI_SET_VIRTUAL_ADDRESS_MAP = EFI_STATUS(EFIAPI*)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR* VirtualMap);
using EFI_GET_VARIABLE = EFI_STATUS(EFIAPI*)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                             UINT32* Attributes, UINTN* DataSize, void* Data);

// The 24-byte header and 14 pointers take 80 bytes on the target. Untyped slots keep the two
// called services at their offsets, 40 and 48.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void* GetTime;
  void* SetTime;
  void* GetWakeupTime;
  void* SetWakeupTime;
  // Valid only after ExitBootServices, and it can succeed just once per boot. From then on
  // firmware expects to be called through the new virtual addresses.
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  void* ConvertPointer;
  // DataSize is in bytes, capacity on entry and actual size on return. A variable that does not
  // fit gives EFI_BUFFER_TOO_SMALL with the needed size. The data carries no added terminator.
  EFI_GET_VARIABLE GetVariable;
  void* GetNextVariableName;
  void* SetVariable;
  void* GetNextHighMonotonicCount;
  void* ResetSystem;
  void* UpdateCapsule;
  void* QueryCapsuleCapabilities;
  void* QueryVariableInfo;
};

// Bits to be combined: a variable kept across resets and visible both before and after
// ExitBootServices has 0x7.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// The top bit of a descriptor's 64-bit Attribute, so tests must not narrow to 32 bits. It marks
// regions the firmware still needs at run time and which must get a virtual address.
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;
// Unit of AllocatePages and of memory descriptors, whatever page size the kernel uses. It must
// equal 1 << EFI_PAGE_SHIFT. For 0x3001 bytes, (0x3001 + 0xFFF) >> 12 gives 4 pages.
inline constexpr UINT32 EFI_PAGE_SIZE = 0x1000;
inline constexpr unsigned EFI_PAGE_SHIFT = 12;

// Device paths: a list of variable-length nodes; lengths are little-endian
// and the nodes are not aligned.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Covers the whole node including these four header bytes, low byte first: 0x14, 0x00 means the
  // next node starts 20 bytes on. A length below 4 is invalid, and 0 would keep a walk on the same
  // node. Two bytes instead of a UINT16 let the record sit at an odd address.
  UINT8 Length[2];
};

// A node's kind is the pair of type and subtype, since subtype numbers repeat between types. A
// vendor media node carries a GUID after its header, so it is at least 4 + 16 = 20 bytes long.
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
// Check the subtype as well, because the same type also ends a single instance within a path that
// goes on.
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// Explicit pad bytes bring Nanosecond to offset 8 and the total to 16, so no hidden padding
// appears and three of these fit back to back in EFI_FILE_INFO.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month, Day, Hour, Minute, Second, Pad1;
  UINT32 Nanosecond;
  int16_t TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};

struct EFI_FILE_PROTOCOL;
using EFI_FILE_OPEN = EFI_STATUS(EFIAPI*)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                                          const CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes);
using EFI_FILE_CLOSE = EFI_STATUS(EFIAPI*)(EFI_FILE_PROTOCOL* This);
using EFI_FILE_READ = EFI_STATUS(EFIAPI*)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, void* Buffer);
using EFI_FILE_GET_INFO = EFI_STATUS(EFIAPI*)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType,
                                              UINTN* BufferSize, void* Buffer);

// The 8-byte Revision and ten pointers give 48 bytes on the target. Both the volume root and the
// files opened from it are of this type, and each needs its own Close.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  void* Delete;
  // BufferSize holds the wanted byte count on entry and the count read on return. A short count is
  // not an error, and 0 with success means the end of the file.
  EFI_FILE_READ Read;
  void* Write;
  void* GetPosition;
  void* SetPosition;
  // The GUID argument selects the record returned; with EFI_FILE_INFO_ID that is an EFI_FILE_INFO
  // of variable length.
  EFI_FILE_GET_INFO GetInfo;
  void* SetInfo;
  void* Flush;
};

inline constexpr UINT64 EFI_FILE_MODE_READ = 0x1;

// Size is the length of this record with its name, while FileSize is the length of the contents; a
// buffer for loading the file is sized by FileSize.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // First element of a NUL-terminated name that runs past the declared array, so sizeof is too
  // small for a buffer. The name "a.txt" needs 80 + 6 * 2 = 92 bytes.
  CHAR16 FileName[1];
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
using EFI_OPEN_VOLUME = EFI_STATUS(EFIAPI*)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  // Yields the root directory, from which files are opened by name.
  EFI_OPEN_VOLUME OpenVolume;
};

struct EFI_LOAD_FILE2_PROTOCOL;
using EFI_LOAD_FILE2 = EFI_STATUS(EFIAPI*)(EFI_LOAD_FILE2_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                           BOOLEAN BootPolicy, UINTN* BufferSize, void* Buffer);

struct EFI_LOAD_FILE2_PROTOCOL {
  // Usually called twice: without a buffer it returns EFI_BUFFER_TOO_SMALL and the size, then it
  // fills the allocated buffer. BootPolicy has to be false for this protocol.
  EFI_LOAD_FILE2 LoadFile;
};

// Graphics Output Protocol.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  // The order matters beyond the values: format_usable accepts everything up to PixelBitMask, and
  // list_modes treats PixelBltOnly and above as unusable.
  PixelRedGreenBlueReserved8BitPerColor,
  PixelBlueGreenRedReserved8BitPerColor,
  PixelBitMask,
  PixelBltOnly,
  PixelFormatMax,
};

// Meaningful only when the format is PixelBitMask. A 5-6-5 layout has red 0xF800, green 0x07E0,
// blue 0x001F and nothing reserved.
struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // Can exceed HorizontalResolution where lines are padded, so the line length in memory must come
  // from here: 1376 pixels of 4 bytes are 5504 bytes even if only 1366 are visible.
  UINT32 PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  // A count, so valid mode numbers run from 0 to MaxMode - 1.
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
  UINTN SizeOfInfo;
  // 64 bits wide even with 32-bit pointers, so it may lie above 4 GiB; fill_display_info splits it
  // in two for that reason.
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;
using EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE = EFI_STATUS(EFIAPI*)(
    EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
using EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE = EFI_STATUS(EFIAPI*)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                                                  UINT32 ModeNumber);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // Allocates the information block from pool and leaves the caller to free it, which query_mode
  // does after copying.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  void* Blt;
  // Firmware updates this record on SetMode, so values needed from the old mode must be copied out
  // before the switch.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};

// Random numbers.
struct EFI_RNG_PROTOCOL;
using EFI_RNG_GET_INFO = EFI_STATUS(EFIAPI*)(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize,
                                             EFI_GUID* RNGAlgorithmList);
using EFI_RNG_GET_RNG = EFI_STATUS(EFIAPI*)(EFI_RNG_PROTOCOL* This, const EFI_GUID* RNGAlgorithm,
                                            UINTN RNGValueLength, UINT8* RNGValue);

struct EFI_RNG_PROTOCOL {
  EFI_RNG_GET_INFO GetInfo;
  // A null algorithm asks for the firmware's default. The length is in bytes, and the request is
  // filled completely or fails.
  EFI_RNG_GET_RNG GetRNG;
};

// TPM 2.0 (TCG2) protocol: only GetEventLog is called.
using EFI_TCG2_EVENT_LOG_FORMAT = UINT32;
// The two formats lay out their events differently, so a log must be parsed as the format it was
// requested in.
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

struct EFI_TCG2_PROTOCOL;
using EFI_TCG2_GET_EVENT_LOG = EFI_STATUS(EFIAPI*)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                                   BOOLEAN* EventLogTruncated);

struct EFI_TCG2_PROTOCOL {
  void* GetCapability;
  // Second slot, offset 4 on the target; the untyped pointer before it only keeps that place.
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  void* HashLogExtendEvent;
  void* SubmitCommand;
  void* GetActivePcrBanks;
  void* SetActivePcrBanks;
  void* GetResultOfSetActivePcrBanks;
};

// A 16-byte header. The records after it vary in length, so the next one is found only by working
// out the size of the one before.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  UINT64 Version;
  UINT64 NumberOfEvents;
  // TCG_PCR_EVENT2 records follow.
};

// PCI I/O: configuration-space access and the device's location.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  // An access covers Count elements of 1 << Width bytes: EfiPciIoWidthUint16 (1) with Count 2
  // moves 4 bytes, and Buffer must hold that much.
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
};

struct EFI_PCI_IO_PROTOCOL;
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, void* Buffer);
using EFI_PCI_IO_PROTOCOL_GET_LOCATION = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber,
                                                             UINTN* BusNumber, UINTN* DeviceNumber,
                                                             UINTN* FunctionNumber);

// Embedded by value in EFI_PCI_IO_PROTOCOL, where it fills two pointer slots; both directions
// share one signature, so swapping them would still compile.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  void* PollMem;
  void* PollIo;
  // Each two-element array stands for a read and write pair that is not called here. With PollMem
  // and PollIo they fill 24 bytes on the target, which puts Pci at offset 24.
  void* Mem[2];
  void* Io[2];
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  void* CopyMem;
  void* Map;
  void* Unmap;
  void* AllocateBuffer;
  void* FreeBuffer;
  void* Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  void* Attributes;
  void* GetBarAttributes;
  void* SetBarAttributes;
  UINT64 RomSize;
  void* RomImage;
};

// Firmware tables read by the EFI stub.
struct EFI_PROPERTIES_TABLE {
  UINT32 Version;
  UINT32 Length;
  // A bit mask. The two 32-bit fields before it keep it aligned without padding.
  UINT64 MemoryProtectionAttribute;
};

struct EFI_RT_PROPERTIES_TABLE {
  UINT16 Version;
  UINT16 Length;
  // One bit per runtime service; a clear bit means that the service returns EFI_UNSUPPORTED after
  // ExitBootServices.
  UINT32 RuntimeServicesSupported;
};

// Protocol and table GUIDs of the UEFI specification.
inline constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// Not a protocol: it goes to GetInfo as the InformationType.
inline constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}};
inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152BCA5, 0xEADE, 0x433D, {0x86, 0x2E, 0xC0, 0x1C, 0xDC, 0x29, 0x1F, 0x44}};
// Names an algorithm for GetRNG, so looking it up as a protocol would find nothing.
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xE43176D7, 0xB6E8, 0x4827, {0xB7, 0x84, 0x7F, 0xFD, 0xC4, 0xB6, 0x85, 0x61}};
inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};
// Searched for among the configuration tables, unlike the TCG2 protocol itself.
inline constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1E2ED096, 0x30E2, 0x4254, {0xBD, 0x89, 0x86, 0x3B, 0xBE, 0xF8, 0x23, 0x25}};
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};
// The namespace passed as VendorGuid for the variables UEFI itself defines.
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// The matching configuration table entry points at a flattened device tree.
inline constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};
inline constexpr EFI_GUID EFI_PROPERTIES_TABLE_GUID = {
    0x880AACA3, 0x4ADC, 0x4A04, {0x90, 0x79, 0xB7, 0x47, 0x34, 0x08, 0x25, 0xE5}};
inline constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xEB66918A, 0x7EEF, 0x402A, {0x84, 0x2E, 0x93, 0x1D, 0x21, 0xC3, 0x8A, 0xE9}};

#ifdef __arm__
// The offsets below assume 4-byte pointers and 8-byte aligned 64-bit integers, so a 64-bit host
// build has to leave them out.
static_assert(sizeof(UINTN) == 4 && sizeof(void*) == 4);
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40 && offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(sizeof(EFI_INPUT_KEY) == 4 && offsetof(EFI_INPUT_KEY, UnicodeChar) == 2);
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12 && offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
// The total catches an added or dropped slot, and the offsets that follow show where the order
// first went wrong.
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 60);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196);
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 14 * 4);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8 && offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36 && sizeof(EFI_FILE_PROTOCOL) == 48);
// Three 8-byte sizes, three 16-byte times and the attribute: 24 + 48 + 8 = 80.
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
// Four 4-byte members come first, so the 64-bit base is aligned without padding.
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24 && offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
static_assert(sizeof(EFI_PROPERTIES_TABLE) == 16 && sizeof(EFI_RT_PROPERTIES_TABLE) == 8);
#endif
