# The boot image as a UEFI application on real firmware (EDK2 and U-Boot).
vorek_listed_tests(uefi_image_ SCRIPT ${CMAKE_CURRENT_LIST_DIR}/image_tests.py LIST --list RUN --test
                   TIMEOUT 400 ARGS --target-dir ${VOREK_TARGET_DIR})
