# tarnvik-inspect serve, where this build has it (src/inspect/CMakeLists.txt): the server's answers
# over a plain socket, and examples/site in a real browser. Neither test links the HTTP library; both
# run the built programs. Included from tests/CMakeLists.txt.

if(TARGET tarnvik_inspect_serve)
  add_executable(serve_test ${CMAKE_CURRENT_LIST_DIR}/serve_test.cpp)
  target_link_libraries(serve_test PRIVATE tarnvik_test_support GTest::gtest_main tarnvik_warnings)
  target_compile_definitions(serve_test PRIVATE
    TARNVIK_INSPECT_PROGRAM="$<TARGET_FILE:tarnvik-inspect>")
  gtest_discover_tests(serve_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

  # Headless Chromium (Debian: chromium), driven over its DevTools pipe by Python's standard
  # library alone. Skipped (exit status 77) without Chromium, unless TARNVIK_SERVE is ON, as in CI.
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    set(browser_require "")
    if(TARNVIK_SERVE STREQUAL "ON")
      set(browser_require "--require-browser")
    endif()
    add_test(NAME Serve.ExampleSiteInARealBrowser
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/serve/browser_test.py
                     --tarnvik $<TARGET_FILE:tarnvik> --inspect $<TARGET_FILE:tarnvik-inspect>
                     --site ${PROJECT_SOURCE_DIR}/examples/site
                     --screenshot ${PROJECT_BINARY_DIR}/serve-preview.png ${browser_require})
    set_tests_properties(Serve.ExampleSiteInARealBrowser PROPERTIES TIMEOUT 180
                         SKIP_RETURN_CODE 77)
  elseif(TARNVIK_SERVE STREQUAL "ON")
    message(FATAL_ERROR "TARNVIK_SERVE is ON, but no Python 3 was found for the browser test")
  endif()
endif()
