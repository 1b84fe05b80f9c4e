# The UEFI harness on real firmware (EDK2 and U-Boot), one test per road.
vorek_listed_tests(uefi_ SCRIPT ${CMAKE_CURRENT_LIST_DIR}/uefi_tests.py LIST --list RUN --test
                   TIMEOUT 400 ARGS --target-dir ${VOREK_TARGET_DIR}
                   DEPENDS ${CMAKE_CURRENT_LIST_DIR}/uefi_run.py)
