# The HTTP engine (http_engine/) in-process: the shared table of cases, exported with the image of
# tests/http/site by tests/http/export_cases.py when the build runs, and the engine's own rules.
# Its size on the Cortex-M3 is held to its budget by HttpEngine.FitsItsBudgetOnTheCortexM3.
# Included from tests/CMakeLists.txt.
set(http_engine_test_dir ${CMAKE_CURRENT_LIST_DIR})
find_package(nlohmann_json 3 REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(http_table_dir ${CMAKE_CURRENT_BINARY_DIR}/http_table)
file(GLOB_RECURSE http_site_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/http/site/*)
add_custom_command(
  OUTPUT ${http_table_dir}/site.img ${http_table_dir}/cases.json
  COMMAND ${CMAKE_COMMAND} -E make_directory ${http_table_dir}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/http/export_cases.py
          --tarnvik $<TARGET_FILE:tarnvik> --site ${CMAKE_CURRENT_SOURCE_DIR}/http/site --image ${http_table_dir}/site.img
          --out ${http_table_dir}/cases.json
  DEPENDS tarnvik ${http_site_files} ${CMAKE_CURRENT_SOURCE_DIR}/http/http_cases.py
          ${CMAKE_CURRENT_SOURCE_DIR}/http/export_cases.py
          ${CMAKE_CURRENT_SOURCE_DIR}/http/run_http_cases.py
  COMMENT "Exporting the shared table of HTTP cases"
  VERBATIM)
add_custom_target(http_engine_table DEPENDS ${http_table_dir}/site.img ${http_table_dir}/cases.json)

add_executable(http_engine_test ${http_engine_test_dir}/http_engine_test.cpp
               ${http_engine_test_dir}/http_engine_rules_test.cpp
               ${http_engine_test_dir}/http_engine_features_test.cpp
               ${http_engine_test_dir}/http_engine_guard_test.cpp
               ${http_engine_test_dir}/http_basic_auth_test.cpp
               ${http_engine_test_dir}/http_engine_stream_test.cpp
               ${http_engine_test_dir}/http_engine_events_test.cpp
               ${http_engine_test_dir}/http_engine_file_tags_test.cpp
               ${http_engine_test_dir}/http_engine_session.cpp)
target_include_directories(http_engine_test PRIVATE ${http_engine_test_dir})
target_link_libraries(http_engine_test PRIVATE tarnvik_http_engine_host tarnvik_test_support
                      nlohmann_json::nlohmann_json GTest::gtest_main tarnvik_warnings)
target_compile_definitions(http_engine_test PRIVATE
  TARNVIK_HTTP_SITE_IMAGE="${http_table_dir}/site.img"
  TARNVIK_HTTP_CASES="${http_table_dir}/cases.json")
add_dependencies(http_engine_test http_engine_table)
gtest_discover_tests(http_engine_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)

# Its RAM budget and its size on the Cortex-M3, printed.
add_test(NAME HttpEngine.FitsItsBudgetOnTheCortexM3
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/http_engine_size
                 -P ${http_engine_test_dir}/measure_engine_size.cmake)
set_tests_properties(HttpEngine.FitsItsBudgetOnTheCortexM3 PROPERTIES TIMEOUT 120
                     SKIP_REGULAR_EXPRESSION "^skipped: ")
