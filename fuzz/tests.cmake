# Included by the product build: one test per fuzz target, running it for a few seconds on
# its corpus. The targets come from `make fuzz-build`; without them the tests are skipped.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
set(VELMORA_FUZZ_BUILD ${CMAKE_SOURCE_DIR}/build-fuzz CACHE PATH "Build directory of the fuzz targets")
set(VELMORA_FUZZ_TEST_SECONDS 4 CACHE STRING "How long each fuzz target runs as a test")
foreach(_t ${VELMORA_FUZZ_TARGETS})
  add_test(NAME fuzz_${_t}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${VELMORA_FUZZ_BUILD} ${VELMORA_FUZZ_TEST_SECONDS} ${_t})
  set_tests_properties(fuzz_${_t} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endforeach()
