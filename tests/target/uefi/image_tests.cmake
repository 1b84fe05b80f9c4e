# The boot image as a UEFI application on real firmware (EDK2 and U-Boot).
set(image_tests ${CMAKE_CURRENT_LIST_DIR}/image_tests.py)
execute_process(COMMAND ${Python3_EXECUTABLE} ${image_tests} --list
                OUTPUT_VARIABLE image_test_names OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${image_tests})
foreach(name ${image_test_names})
  add_test(NAME uefi_image_${name}
    COMMAND ${Python3_EXECUTABLE} ${image_tests} --target-dir ${VOREK_TARGET_DIR} --test ${name})
  set_tests_properties(uefi_image_${name} PROPERTIES LABELS target TIMEOUT 400)
endforeach()
