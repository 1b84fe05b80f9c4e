# The processor matrix: one test per QEMU Arm core (each with the image of a
# baseline it can run, from VOREK_TARGET_DIR and VOREK_TARGET_DIRS), and the
# cache routines alone in a harness.
set(cpu_matrix ${CMAKE_CURRENT_SOURCE_DIR}/cpu_matrix.py)
set(cpu_matrix_dirs --target-dir ${VOREK_TARGET_DIR})
foreach(d ${VOREK_TARGET_DIRS})
  list(APPEND cpu_matrix_dirs --target-dir ${d})
endforeach()
vorek_listed_tests(cpu_matrix_ SCRIPT ${cpu_matrix} LIST --list-models RUN --model
                   TIMEOUT 300 ARGS ${cpu_matrix_dirs})
foreach(unit map clean clean-whole)
  add_test(NAME cpu_matrix_unit_${unit} COMMAND ${Python3_EXECUTABLE} ${cpu_matrix} --unit ${unit})
  set_tests_properties(cpu_matrix_unit_${unit} PROPERTIES LABELS target TIMEOUT 300)
endforeach()
