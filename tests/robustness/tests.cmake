# Robustness tests of the shipped program: every failing call walked with a preloaded fault shim, a
# tree that changes while the program packs it, random trees packed and checked byte by byte, and
# two runs that write one output at once.

# A build whose program carries AddressSanitizer finds leaks itself; the plain builds use valgrind.
string(FIND "${CMAKE_CXX_FLAGS}" "-fsanitize=address" address_sanitizer_at)
if(address_sanitizer_at GREATER_EQUAL 0)
  set(TARNVIK_PROGRAM_SANITIZED 1)
else()
  set(TARNVIK_PROGRAM_SANITIZED 0)
endif()
find_program(TARNVIK_VALGRIND valgrind)

if(TARNVIK_PROGRAM_SANITIZED OR TARNVIK_VALGRIND)
  add_executable(fault_injection_test ${CMAKE_CURRENT_LIST_DIR}/fault_injection_test.cpp)
  target_link_libraries(fault_injection_test PRIVATE tarnvik_test_support GTest::gtest_main
                        tarnvik_warnings)
  target_compile_definitions(fault_injection_test PRIVATE
    TARNVIK_PROGRAM="$<TARGET_FILE:tarnvik>"
    TARNVIK_FAULT_SHIM="$<TARGET_FILE:tarnvik_fault_shim>"
    TARNVIK_VALGRIND="${TARNVIK_VALGRIND}"
    TARNVIK_SANITIZED=${TARNVIK_PROGRAM_SANITIZED})
  add_dependencies(fault_injection_test tarnvik tarnvik_fault_shim)
  gtest_discover_tests(fault_injection_test DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 600 LABELS robustness)
else()
  message(WARNING "valgrind not found: the fault injection test, which needs it to find leaks "
                  "in a plain build, is not built")
endif()

# Random trees checked byte for byte, a tree that changes while the program packs it, and two runs
# on one output at once.
foreach(test_name random_tree_property_test changing_tree_stress_test concurrent_runs_stress_test)
  add_executable(${test_name} ${CMAKE_CURRENT_LIST_DIR}/${test_name}.cpp)
  target_link_libraries(${test_name} PRIVATE tarnvik_test_support GTest::gtest_main
                        tarnvik_warnings)
  gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300 LABELS robustness)
endforeach()
