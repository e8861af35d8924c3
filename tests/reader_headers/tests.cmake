# Every public header clean under a strict warning set, as C and C++ of each standard a user may
# build with, on the host and with the cross compilers. Included from tests/CMakeLists.txt.
add_test(NAME Headers.CompileWithoutAWarningAsEveryStandardOnEveryCompiler
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/public-headers
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_public_headers.cmake)
set_tests_properties(Headers.CompileWithoutAWarningAsEveryStandardOnEveryCompiler PROPERTIES
                     TIMEOUT 300)
