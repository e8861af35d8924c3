# tarnvik-inspect's commands and its command line below main, called in-process on images made in
# a scratch folder; the JSON read back by another parser, and the treemap in a real browser.
# Included from tests/CMakeLists.txt.

foreach(test_name inspect_commands_test inspect_command_line_test inspect_reports_test)
  add_executable(${test_name} ${CMAKE_CURRENT_LIST_DIR}/${test_name}.cpp)
  target_link_libraries(${test_name} PRIVATE tarnvik_inspect_core tarnvik_test_support
                        GTest::gtest_main tarnvik_warnings)
  gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endforeach()
target_compile_definitions(inspect_command_line_test PRIVATE
                           TARNVIK_PROJECT_VERSION="${PROJECT_VERSION}")
