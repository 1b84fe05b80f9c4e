# The UEFI harness on real firmware (EDK2 and U-Boot), one test per road.
set(uefi_tests ${CMAKE_CURRENT_LIST_DIR}/uefi_tests.py)
execute_process(COMMAND ${Python3_EXECUTABLE} ${uefi_tests} --list
                OUTPUT_VARIABLE uefi_test_names OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${uefi_tests} ${CMAKE_CURRENT_LIST_DIR}/uefi_run.py)
foreach(name ${uefi_test_names})
  add_test(NAME uefi_${name}
    COMMAND ${Python3_EXECUTABLE} ${uefi_tests} --target-dir ${VOREK_TARGET_DIR} --test ${name})
  set_tests_properties(uefi_${name} PROPERTIES LABELS target TIMEOUT 400)
endforeach()
