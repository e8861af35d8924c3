# tarnvik-inspect's commands below main, called in-process on images made in a scratch folder.
# Included from tests/CMakeLists.txt.

add_executable(inspect_commands_test ${CMAKE_CURRENT_LIST_DIR}/inspect_commands_test.cpp)
target_link_libraries(inspect_commands_test PRIVATE tarnvik_inspect_core tarnvik_test_support
                      GTest::gtest_main tarnvik_warnings)
gtest_discover_tests(inspect_commands_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
