# The manual pages as they are installed (docs/man/CMakeLists.txt): each renders without a warning,
# names the project's version, and the pages of tarnvik-inspect and tarnvik-stage have an item for
# every command and option of their --help. Skipped where man is not installed, unless
# TARNVIK_REQUIRE_MAN_TESTS is set; .ci/run installs it and sets that.
foreach(page IN LISTS TARNVIK_MAN_PAGES)
  get_filename_component(page_name "${page}" NAME)
  string(REGEX REPLACE "\\.gz$" "" page_name "${page_name}")
  string(REGEX REPLACE "\\.1$" "" program "${page_name}")
  if(program MATCHES "^tarnvik-(inspect|stage)$" AND TARGET ${program})
    set(test_name ManPage.RendersWithoutWarningsAndListsEveryHelpEntry.${page_name})
    set(help_program "-DHELP_PROGRAM=$<TARGET_FILE:${program}>")
  else()
    set(test_name ManPage.RendersWithoutWarnings.${page_name})
    set(help_program "")
  endif()
  add_test(NAME ${test_name}
           COMMAND ${CMAKE_COMMAND} -DPAGE=${page} -DVERSION=${PROJECT_VERSION} ${help_program}
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_man_page.cmake)
  set_tests_properties(${test_name} PROPERTIES TIMEOUT 60)
  tarnvik_test_may_skip(${test_name})
endforeach()
