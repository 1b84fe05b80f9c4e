# Target side: the boot image, the probe kernel and the test loader.
set(VOREK_BASELINE "armv7-a" CACHE STRING "Lowest architecture the image runs on: armv7-a, armv5te or armv4")
set(VOREK_IMAGE_PAYLOAD "" CACHE PATH "Folder of the payload that 'make image' checked (default: the probe kernel)")
set(VOREK_EXTRA_SIZE "0x38F78" CACHE STRING "payload_extra_size")
set(VOREK_IMAGE_OUT "${CMAKE_BINARY_DIR}/vorek.img" CACHE FILEPATH "Where 'image' writes the boot image")

if(VOREK_BASELINE STREQUAL "armv4")
  set(VOREK_MARCH -march=armv4)
elseif(VOREK_BASELINE STREQUAL "armv5te")
  set(VOREK_MARCH -march=armv5te)
else()
  set(VOREK_MARCH -march=armv7-a)
endif()

set(VOREK_COMMON_FLAGS ${VOREK_MARCH} -marm -mfloat-abi=soft -mno-unaligned-access
    -ffreestanding -nostdlib -fno-stack-protector -fno-common -fno-tree-loop-distribute-patterns -O2 -g
    -Wall -Wextra -Werror=implicit-fallthrough)
set(VOREK_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -fno-asynchronous-unwind-tables -fno-unwind-tables)
# Every declaration is hidden unless it says otherwise: no GOT entries but the address table.
set(VOREK_HIDDEN -fvisibility=hidden -include ${VOREK_ROOT}/lib/hidden.h)

function(vorek_object_library name pic)
  set(sources ${ARGN})
  if(NOT sources)
    # A folder without sources yet still gives an (empty) object library.
    set(sources ${CMAKE_BINARY_DIR}/empty_${name}.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PRIVATE ${VOREK_ROOT})
  target_compile_options(${name} PRIVATE ${VOREK_COMMON_FLAGS} ${pic}
    $<$<COMPILE_LANGUAGE:CXX>:${VOREK_CXX_FLAGS} ${VOREK_HIDDEN}>)
  if(VOREK_BASELINE STREQUAL "armv4")
    target_compile_definitions(${name} PRIVATE VOREK_ARMV4=1)
  endif()
endfunction()

file(GLOB VOREK_LIB_SRC CONFIGURE_DEPENDS lib/*.cpp lib/*.S)
file(GLOB VOREK_FDT_SRC CONFIGURE_DEPENDS lib/fdt/*.cpp)
file(GLOB VOREK_DECOMPRESS_SRC CONFIGURE_DEPENDS decompress/*.cpp)
list(FILTER VOREK_DECOMPRESS_SRC EXCLUDE REGEX "put_char\\.cpp$")
file(GLOB VOREK_EFI_SRC CONFIGURE_DEPENDS efi_stub/*.cpp efi_stub/*.S)
file(GLOB VOREK_STARTUP_SRC CONFIGURE_DEPENDS startup/*.S startup/*.cpp)

vorek_object_library(vorek_lib -fPIE ${VOREK_LIB_SRC})
vorek_object_library(vorek_fdt -fPIE ${VOREK_FDT_SRC})
vorek_object_library(vorek_decompress -fPIC ${VOREK_DECOMPRESS_SRC})
vorek_object_library(vorek_efi -fPIE ${VOREK_EFI_SRC})
vorek_object_library(vorek_startup -fPIE ${VOREK_STARTUP_SRC})
# Benchmark images only: the enable request returns at once.
vorek_object_library(vorek_startup_no_caches -fPIE ${VOREK_STARTUP_SRC})
target_compile_definitions(vorek_startup_no_caches PRIVATE VOREK_NO_CACHE_ENABLE=1)
vorek_object_library(vorek_put_char_silent -fPIC decompress/put_char.cpp)
vorek_object_library(vorek_put_char_semihost -fPIC decompress/put_char.cpp)
target_compile_definitions(vorek_put_char_semihost PRIVATE VOREK_PUT_CHAR_SEMIHOST=1)

# vorek_user_program(<target> OUT <file> LIBS <object libraries>): a static
# Linux user-mode program for qemu-arm, entered at _start, from the objects of
# the given libraries.
function(vorek_user_program target)
  cmake_parse_arguments(U "" "OUT" "LIBS" ${ARGN})
  set(objects "")
  foreach(lib ${U_LIBS})
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  get_filename_component(out_dir ${U_OUT} DIRECTORY)
  add_custom_command(OUTPUT ${U_OUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${CMAKE_CXX_COMPILER} ${VOREK_MARCH} -nostdlib -nostartfiles -static -Wl,--gc-sections
            -Wl,--no-undefined -Wl,-e,_start -o ${U_OUT} ${objects}
    DEPENDS ${U_LIBS} ${objects}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the user-mode program ${U_OUT}")
  add_custom_target(${target} ALL DEPENDS ${U_OUT})
endfunction()

# Instruction-count benchmark: the XZ decoder, compiled as the image compiles
# it, in a small Linux user-mode program run under qemu-arm (bench/insn_count).
set(VOREK_XZ_COUNT_SRC ${VOREK_DECOMPRESS_SRC})
list(FILTER VOREK_XZ_COUNT_SRC EXCLUDE REGEX "/driver\\.cpp$")
vorek_object_library(vorek_xz_count -fPIC ${VOREK_XZ_COUNT_SRC} bench/insn_count/vorek_harness.cpp)
vorek_user_program(vorek_harness OUT ${CMAKE_BINARY_DIR}/bench/vorek_harness LIBS vorek_xz_count vorek_lib)

set(VOREK_IMAGE_OBJECTS
  $<TARGET_OBJECTS:vorek_startup> $<TARGET_OBJECTS:vorek_decompress>
  $<TARGET_OBJECTS:vorek_efi> $<TARGET_OBJECTS:vorek_lib> $<TARGET_OBJECTS:vorek_fdt>)
set(VOREK_IMAGE_DEPS vorek_startup vorek_decompress vorek_efi vorek_lib vorek_fdt
  vorek_put_char_silent vorek_put_char_semihost vorek_startup_no_caches)

# vorek_image(<target> OUT <file> (KERNEL <file> | XZ <file> | PAYLOAD <folder>) [EXTRA_SIZE <n>]
#             [SIZE <n>] [PAD <n>] [SEMIHOST] [DEPENDS ...])
# PAYLOAD: a folder with payload.bin and payload.S, made and checked beforehand (make image).
# NO_CACHES: benchmark images that decompress with caches off.
# SIZE overrides the size word (streams that do not decode); PAD puts bytes before the stream.
# Compresses the kernel (or takes the ready stream), places stream and size word,
# links at 0, flattens and checks the image.
function(vorek_image target)
  cmake_parse_arguments(IMG "SEMIHOST;NO_CACHES" "OUT;KERNEL;XZ;PAYLOAD;EXTRA_SIZE;SIZE;PAD" "DEPENDS" ${ARGN})
  if(NOT IMG_EXTRA_SIZE)
    set(IMG_EXTRA_SIZE ${VOREK_EXTRA_SIZE})
  endif()
  set(work ${CMAKE_BINARY_DIR}/images/${target})
  file(MAKE_DIRECTORY ${work})
  file(WRITE ${work}/image.path ${IMG_OUT})  # lets tests find each image and its ELF
  if(IMG_SIZE)
    file(WRITE ${work}/size_word ${IMG_SIZE})  # tells them the size word is not the decoded size
  else()
    file(REMOVE ${work}/size_word)
  endif()
  if(IMG_XZ)
    set(payload_args --xz ${IMG_XZ})
    set(payload_in ${IMG_XZ})
  else()
    set(payload_args --kernel ${IMG_KERNEL})
    set(payload_in ${IMG_KERNEL})
  endif()
  if(IMG_SIZE)
    list(APPEND payload_args --size ${IMG_SIZE})
  endif()
  if(IMG_PAD)
    list(APPEND payload_args --pad ${IMG_PAD})
  endif()
  if(IMG_SEMIHOST)
    set(put_char $<TARGET_OBJECTS:vorek_put_char_semihost>)
  else()
    set(put_char $<TARGET_OBJECTS:vorek_put_char_silent>)
  endif()
  if(IMG_PAYLOAD)
    set(payload_bin ${IMG_PAYLOAD}/payload.bin)
    set(payload_asm ${IMG_PAYLOAD}/payload.S)
  else()
    set(payload_bin ${work}/payload.bin)
    set(payload_asm ${work}/payload.S)
    add_custom_command(OUTPUT ${payload_bin} ${payload_asm}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${Python3_EXECUTABLE} ${VOREK_ROOT}/tools/make_payload.py ${payload_args}
              --out ${payload_bin} --asm ${payload_asm}
      DEPENDS ${payload_in} ${VOREK_ROOT}/tools/make_payload.py ${IMG_DEPENDS}
      COMMENT "Compressing payload for ${target}")
  endif()
  add_custom_command(OUTPUT ${work}/payload.o
    COMMAND ${CMAKE_ASM_COMPILER} ${VOREK_MARCH} -c ${payload_asm} -o ${work}/payload.o
    DEPENDS ${payload_asm} ${payload_bin})
  set(objects ${VOREK_IMAGE_OBJECTS})
  if(IMG_NO_CACHES)
    list(TRANSFORM objects REPLACE "vorek_startup>" "vorek_startup_no_caches>")
  endif()
  add_custom_command(OUTPUT ${IMG_OUT} ${work}/image.elf
    COMMAND ${CMAKE_CXX_COMPILER} ${VOREK_MARCH} -nostdlib -nostartfiles -static
            -Wl,-T,${VOREK_ROOT}/startup/image.ld -Wl,--no-undefined -Wl,-Map,${work}/image.map
            -Wl,--defsym=payload_extra_size=${IMG_EXTRA_SIZE}
            -o ${work}/image.elf ${objects} ${put_char} ${work}/payload.o
    COMMAND ${CMAKE_OBJCOPY} -O binary ${work}/image.elf ${IMG_OUT}
    COMMAND ${Python3_EXECUTABLE} ${VOREK_ROOT}/tools/check_image.py
            --elf ${work}/image.elf --image ${IMG_OUT} --map ${work}/image.map
    DEPENDS ${VOREK_IMAGE_DEPS} ${objects} ${put_char} ${work}/payload.o ${VOREK_ROOT}/startup/image.ld
            ${VOREK_ROOT}/tools/check_image.py
    COMMAND_EXPAND_LISTS
    COMMENT "Linking boot image ${IMG_OUT}")
  add_custom_target(${target} ALL DEPENDS ${IMG_OUT})
endfunction()

if(EXISTS ${VOREK_ROOT}/tests/target/CMakeLists.txt)
  add_subdirectory(tests/target)
endif()

# The configurable image of 'make image' (tools/make_image.py).
if(VOREK_IMAGE_PAYLOAD)
  vorek_image(image OUT ${VOREK_IMAGE_OUT} PAYLOAD ${VOREK_IMAGE_PAYLOAD} EXTRA_SIZE ${VOREK_EXTRA_SIZE})
elseif(VOREK_PROBE_KERNEL)
  vorek_image(image OUT ${VOREK_IMAGE_OUT} KERNEL ${VOREK_PROBE_KERNEL}
              EXTRA_SIZE ${VOREK_EXTRA_SIZE} DEPENDS probe)
endif()

# Debugging builds must compile too: every C and C++ source of the targets in
# `dir` and below, with its target's flags, once more plus -O0 (<target>-O0)
# and once more plus -fno-omit-frame-pointer, which keeps r11 from inline
# assembly (<target>-fno-omit-frame-pointer). Compile only, in the default build.
function(vorek_compile_checks dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(c|cpp)$")
    if(NOT type MATCHES "^(OBJECT_LIBRARY|EXECUTABLE)$" OR NOT sources)
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    list(TRANSFORM sources PREPEND ${source_dir}/ REGEX "^[^/]")
    foreach(flag -O0 -fno-omit-frame-pointer)
      add_library(${target}${flag} OBJECT ${sources})
      target_compile_options(${target}${flag} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_OPTIONS> ${flag})
      target_compile_definitions(${target}${flag} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
      target_include_directories(${target}${flag} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    vorek_compile_checks(${subdir})
  endforeach()
endfunction()
vorek_compile_checks(${VOREK_ROOT})
