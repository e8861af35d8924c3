# tarnvik-inspect serve, where this build has it (src/inspect/CMakeLists.txt): the server's answers
# over a plain socket, the shared table of HTTP cases, and examples/site in a real browser. None of
# them links serve; they run the built programs. Included from tests/CMakeLists.txt.
#
# What cannot run here is reported as a skipped test, or as a failed one when the environment sets
# TARNVIK_REQUIRE_SERVE_TESTS at test time, as .ci/run does: there serve is always built and tested.

# A test in place of one that cannot run, saying why.
function(tarnvik_serve_test_unavailable name reason)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} "-DREASON=${reason}"
           -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/serve/unavailable.cmake)
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
endfunction()

if(NOT TARGET tarnvik_inspect_serve)
  tarnvik_serve_test_unavailable(Serve.NotBuilt "tarnvik-inspect serve is not in this build")
  return()
endif()

add_executable(serve_test ${CMAKE_CURRENT_LIST_DIR}/serve_test.cpp)
target_link_libraries(serve_test PRIVATE tarnvik_test_support GTest::gtest_main tarnvik_warnings)
target_compile_definitions(serve_test PRIVATE
  TARNVIK_INSPECT_PROGRAM="$<TARGET_FILE:tarnvik-inspect>")
gtest_discover_tests(serve_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# Headless Chromium (Debian: chromium), driven over its DevTools pipe by Python's standard library
# alone; the script skips itself (exit status 77) without Chromium unless the tests are required.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  tarnvik_serve_test_unavailable(Serve.ExampleSiteInARealBrowser "no Python 3 for the browser test")
  return()
endif()
add_test(NAME Serve.ExampleSiteInARealBrowser
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/serve/browser_test.py
                 --tarnvik $<TARGET_FILE:tarnvik> --inspect $<TARGET_FILE:tarnvik-inspect>
                 --site ${PROJECT_SOURCE_DIR}/examples/site
                 --screenshot ${PROJECT_BINARY_DIR}/serve-preview.png)
set_tests_properties(Serve.ExampleSiteInARealBrowser PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)

# The table of HTTP cases that the device's server answers too (tests/http), over its own site.
add_test(NAME Serve.SharedHttpTable
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/serve/serve_http_table.py
                 --tarnvik $<TARGET_FILE:tarnvik> --inspect $<TARGET_FILE:tarnvik-inspect>
                 --site ${CMAKE_CURRENT_LIST_DIR}/http/site
                 --runner ${CMAKE_CURRENT_LIST_DIR}/http/run_http_cases.py)
set_tests_properties(Serve.SharedHttpTable PROPERTIES TIMEOUT 180)
