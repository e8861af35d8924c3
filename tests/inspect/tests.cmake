# tarnvik-inspect's commands and its command line below main, called in-process on images made in
# a scratch folder; the JSON read back by another parser, and the treemap in a real browser.
# Included from tests/CMakeLists.txt.

# End to end: trees packed by the built tarnvik, read back by the reader and by tarnvik-inspect.
add_executable(inspect_test ${CMAKE_CURRENT_SOURCE_DIR}/inspect_test.cpp)
target_link_libraries(inspect_test PRIVATE tarnvik_test_support GTest::gtest_main
                      tarnvik_warnings)
gtest_discover_tests(inspect_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

foreach(test_name inspect_commands_test inspect_command_line_test inspect_reports_test)
  add_executable(${test_name} ${CMAKE_CURRENT_SOURCE_DIR}/${test_name}.cpp)
  target_link_libraries(${test_name} PRIVATE tarnvik_inspect_core tarnvik_test_support
                        GTest::gtest_main tarnvik_warnings)
  gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endforeach()
target_compile_definitions(inspect_command_line_test PRIVATE
                           TARNVIK_PROJECT_VERSION="${PROJECT_VERSION}")

# The JSON documents read back by Python's json and compared with list; the treemap page laid out
# by headless Chromium (Debian: chromium), whose screenshot lands in the build folder (the one in
# docs/ is a copy). Without Chromium the browser test skips itself, unless
# TARNVIK_REQUIRE_BROWSER_TESTS is set, as .ci/run does.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME Inspect.JsonAgreesWithListUnderAnotherParser
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/json_test.py
                   --tarnvik $<TARGET_FILE:tarnvik> --inspect $<TARGET_FILE:tarnvik-inspect>)
  set_tests_properties(Inspect.JsonAgreesWithListUnderAnotherParser PROPERTIES TIMEOUT 60)
  tarnvik_add_site_browser_test(Inspect.TreemapInARealBrowser
                                ${CMAKE_CURRENT_LIST_DIR}/treemap_browser_test.py
                                size-treemap.png 120)
else()
  tarnvik_test_unavailable(Inspect.PythonTestsNeedPython3 BROWSER
                           "no Python 3 for the JSON and treemap tests")
endif()
