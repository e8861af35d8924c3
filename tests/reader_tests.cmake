# The reader's tests: hand-made images, both programs end to end, and the reader on an emulated
# Cortex-M3. Included from tests/CMakeLists.txt.

add_executable(reader_test ${CMAKE_CURRENT_LIST_DIR}/reader_test.cpp)
target_link_libraries(reader_test PRIVATE tarnvik::reader GTest::gtest_main tarnvik_warnings)
gtest_discover_tests(reader_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

add_executable(inspect_test ${CMAKE_CURRENT_LIST_DIR}/inspect_test.cpp)
target_link_libraries(inspect_test PRIVATE tarnvik::reader GTest::gtest_main tarnvik_warnings)
target_compile_definitions(inspect_test PRIVATE TARNVIK_PROGRAM="$<TARGET_FILE:tarnvik>"
                           TARNVIK_INSPECT_PROGRAM="$<TARGET_FILE:tarnvik-inspect>")
add_dependencies(inspect_test tarnvik tarnvik-inspect)
gtest_discover_tests(inspect_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
