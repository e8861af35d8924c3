# tarnvik-inspect serve, where this build has it (src/inspect/CMakeLists.txt): the server's answers
# over a plain socket, the shared table of HTTP cases, and examples/site in a real browser. None of
# them links serve; they run the built programs. Included from tests/CMakeLists.txt.
#
# What cannot run here is reported as a skipped test, or as a failed one when the environment sets
# TARNVIK_REQUIRE_SERVE_TESTS at test time, as .ci/run does: there serve is always built and tested.

if(NOT TARGET tarnvik_inspect_serve)
  tarnvik_test_unavailable(Serve.NotBuilt SERVE "tarnvik-inspect serve is not in this build")
  return()
endif()

add_executable(serve_test ${CMAKE_CURRENT_SOURCE_DIR}/serve_test.cpp)
target_link_libraries(serve_test PRIVATE tarnvik_test_support GTest::gtest_main tarnvik_warnings)
target_compile_definitions(serve_test PRIVATE
  TARNVIK_INSPECT_PROGRAM="$<TARGET_FILE:tarnvik-inspect>")
gtest_discover_tests(serve_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# Headless Chromium (Debian: chromium), driven over its DevTools pipe by Python's standard library
# alone; the script skips itself without Chromium unless the tests are required.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  tarnvik_test_unavailable(Serve.ExampleSiteInARealBrowser SERVE "no Python 3 for the browser test")
  return()
endif()
tarnvik_add_site_browser_test(Serve.ExampleSiteInARealBrowser
                              ${CMAKE_CURRENT_LIST_DIR}/browser_test.py serve-preview.png 180)

# Caching across an update: a reload after the image changed one file gets 304 for the others and
# asks nothing of the immutable ones, in Chromium.
add_test(NAME Serve.CacheSurvivesAnUpdateInARealBrowser
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/cache_after_update.py
                 --tarnvik $<TARGET_FILE:tarnvik> --inspect $<TARGET_FILE:tarnvik-inspect>
                 --site ${PROJECT_SOURCE_DIR}/examples/site)
set_tests_properties(Serve.CacheSurvivesAnUpdateInARealBrowser PROPERTIES TIMEOUT 180)
tarnvik_test_may_skip(Serve.CacheSurvivesAnUpdateInARealBrowser)

# The table of HTTP cases that the device's server answers too (tests/http), over its own site.
add_test(NAME Serve.SharedHttpTable
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/serve_http_table.py
                 --tarnvik $<TARGET_FILE:tarnvik> --inspect $<TARGET_FILE:tarnvik-inspect>
                 --site ${CMAKE_CURRENT_SOURCE_DIR}/http/site
                 --runner ${CMAKE_CURRENT_SOURCE_DIR}/http/run_http_cases.py)
set_tests_properties(Serve.SharedHttpTable PROPERTIES TIMEOUT 180)

# App routes and byte ranges in headless Chromium: an app route opens the fallback page, and a
# WebM video of tests/http/site plays and seeks, the server's log showing 206 answers.
add_test(NAME Serve.AppRoutesAndRangesInARealBrowser
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/media_browser_test.py
                 --tarnvik $<TARGET_FILE:tarnvik> --inspect $<TARGET_FILE:tarnvik-inspect>
                 --site ${CMAKE_CURRENT_SOURCE_DIR}/http/site)
set_tests_properties(Serve.AppRoutesAndRangesInARealBrowser PROPERTIES TIMEOUT 180)
tarnvik_test_may_skip(Serve.AppRoutesAndRangesInARealBrowser)
