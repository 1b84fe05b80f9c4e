# Host side: unit tests, fuzz targets, benchmarks and the QEMU scenarios.
enable_testing()
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)

set(VOREK_TARGET_DIR "" CACHE PATH "Target build directory whose images the image and QEMU tests use")
set(VOREK_TARGET_DIRS "" CACHE STRING "Further target build directories (baselines) for the processor matrix")
get_filename_component(VOREK_XZ_TEST_FILES_DEFAULT ${CMAKE_BINARY_DIR}/../xz-test-files ABSOLUTE)
set(VOREK_XZ_TEST_FILES ${VOREK_XZ_TEST_FILES_DEFAULT} CACHE PATH
    "xz-utils' test files (tests/files of Debian's source package, put there by scripts/setup.sh)")
option(VOREK_SANITIZE "Build host tests with ASan and UBSan" ON)

# Flags shared by every host test: the sources compiled natively, VOREK_HOST set.
add_library(vorek_host_flags INTERFACE)
target_include_directories(vorek_host_flags INTERFACE ${VOREK_ROOT})
target_compile_definitions(vorek_host_flags INTERFACE VOREK_HOST=1)
target_compile_options(vorek_host_flags INTERFACE -Wall -Wextra -g -O1)
if(VOREK_SANITIZE)
  target_compile_options(vorek_host_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(vorek_host_flags INTERFACE -fsanitize=address,undefined)
endif()

# The XZ decoder with the scratch heap, as the image has them (no driver, no output).
file(GLOB VOREK_XZ_DECODER_SOURCES CONFIGURE_DEPENDS ${VOREK_ROOT}/decompress/*.cpp)
list(FILTER VOREK_XZ_DECODER_SOURCES EXCLUDE REGEX "/(driver|put_char)\\.cpp$")

# vorek_host_test(<name> SOURCES ... [LIBS ...] [PROPERTIES ...]): a GoogleTest executable registered with ctest.
include(GoogleTest)
# PROPERTIES: further ctest properties of every test found in it.
function(vorek_host_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vorek_host_flags GTest::gtest_main GTest::gmock ${T_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS host ${T_PROPERTIES})
endfunction()

# vorek_fuzz_target(<name> SOURCES ... [PLAIN_SOURCES ...] [SEEDS <dir> ...] [SECONDS <n>] [FLAGS ...]
#                   [LIBS ...] [DEPENDS ...]):
# a libFuzzer target built with clang (ASan + UBSan) and a bounded smoke run in ctest.
# PLAIN_SOURCES get edge coverage but no compare tracing: hot loops whose
# compares would only slow the run (bit decoding, CRC, the oracle's own).
# The corpus directory stays in the build tree; `make fuzz` runs it longer.
find_program(VOREK_CLANGXX NAMES clang++-14 clang++)
function(vorek_fuzz_target name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;PLAIN_SOURCES;SEEDS;FLAGS;LIBS;DEPENDS" ${ARGN})
  if(NOT VOREK_CLANGXX)
    message(WARNING "clang++ not found: fuzz target ${name} not built")
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(obj_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_objects)
  set(flags -std=c++20 -g -O1 -DVOREK_HOST=1 -DVOREK_FUZZ=1 -I${VOREK_ROOT}
            -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined ${F_FLAGS})
  set(objects "")
  foreach(src ${F_SOURCES} ${F_PLAIN_SOURCES})
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${obj_dir}/${stem}.o)
    set(extra "")
    if(src IN_LIST F_PLAIN_SOURCES)
      set(extra -fno-sanitize-coverage=trace-cmp)
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${obj_dir}
      COMMAND ${VOREK_CLANGXX} ${flags} ${extra} -c ${src} -o ${obj}
      DEPENDS ${src} ${F_DEPENDS}
      COMMAND_EXPAND_LISTS
      COMMENT "Compiling ${stem} for fuzz target ${name}")
    list(APPEND objects ${obj})
  endforeach()
  add_custom_command(OUTPUT ${bin}
    COMMAND ${VOREK_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} ${F_LIBS} -o ${bin}
    DEPENDS ${objects}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking fuzz target ${name}")
  add_custom_target(${name}_build ALL DEPENDS ${bin})
  # Findings (crash, leak, timeout, out of memory) fail the run and are kept in <name>_findings.
  add_test(NAME ${name}_smoke
    COMMAND sh ${VOREK_ROOT}/scripts/fuzz_run.sh ${bin} ${CMAKE_CURRENT_BINARY_DIR}/${name}_findings
            ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus ${F_SEEDS}
            -- -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -timeout=10)
  set_tests_properties(${name}_smoke PROPERTIES LABELS fuzz TIMEOUT ${F_SECONDS}0)
endfunction()

file(GLOB VOREK_HOST_TEST_DIRS CONFIGURE_DEPENDS ${VOREK_ROOT}/tests/host/*/CMakeLists.txt)
foreach(f ${VOREK_HOST_TEST_DIRS})
  get_filename_component(d ${f} DIRECTORY)
  add_subdirectory(${d})
endforeach()

if(EXISTS ${VOREK_ROOT}/bench/CMakeLists.txt)
  add_subdirectory(bench)
endif()
if(VOREK_TARGET_DIR AND EXISTS ${VOREK_ROOT}/tests/target/scenarios/CMakeLists.txt)
  add_subdirectory(tests/target/scenarios)
endif()
