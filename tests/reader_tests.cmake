# The reader's tests: hand-made images, both programs end to end, and the reader on an emulated
# Cortex-M3. Included from tests/CMakeLists.txt.

add_executable(reader_test ${CMAKE_CURRENT_LIST_DIR}/reader_test.cpp)
target_link_libraries(reader_test PRIVATE tarnvik::reader GTest::gtest_main tarnvik_warnings)
gtest_discover_tests(reader_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# The lookup by URL path that a device's web server makes.
add_executable(url_lookup_test ${CMAKE_CURRENT_LIST_DIR}/url_lookup_test.cpp)
target_link_libraries(url_lookup_test PRIVATE tarnvik::reader GTest::gtest_main tarnvik_warnings)
gtest_discover_tests(url_lookup_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# The reader from plain C99, as firmware includes it.
add_executable(reader_c_test ${CMAKE_CURRENT_LIST_DIR}/reader_c_test.c)
set_target_properties(reader_c_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                      C_EXTENSIONS OFF)
target_link_libraries(reader_c_test PRIVATE tarnvik::reader tarnvik_warnings)
add_test(NAME CReader.WorksFromC99AtAnOddAddress COMMAND reader_c_test)

add_executable(inspect_test ${CMAKE_CURRENT_LIST_DIR}/inspect_test.cpp)
target_link_libraries(inspect_test PRIVATE tarnvik_test_support GTest::gtest_main
                      tarnvik_warnings)
gtest_discover_tests(inspect_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# The reader on an emulated Cortex-M3 (QEMU mps2-an385), compared with the host's reading of the
# fixture tree. Skipped, with a message saying what to install, when the toolchain is missing.
add_executable(device_fixture ${CMAKE_CURRENT_LIST_DIR}/device/device_fixture.cpp)
target_link_libraries(device_fixture PRIVATE tarnvik_test_support tarnvik_warnings)
add_test(NAME Device.ReadsThePackedImageOnAnEmulatedCortexM3AsTheHostDoes
         COMMAND ${CMAKE_COMMAND} -DTARNVIK=$<TARGET_FILE:tarnvik>
                 -DINSPECT=$<TARGET_FILE:tarnvik-inspect> -DFIXTURE=$<TARGET_FILE:device_fixture>
                 -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/device
                 -P ${CMAKE_CURRENT_LIST_DIR}/device/run_device_test.cmake)
set_tests_properties(Device.ReadsThePackedImageOnAnEmulatedCortexM3AsTheHostDoes PROPERTIES
                     SKIP_REGULAR_EXPRESSION "device test skipped:" TIMEOUT 300)

# The example firmware in C, on both emulated cores, against the installed package.
include(${CMAKE_CURRENT_LIST_DIR}/device/firmware_tests.cmake)

# The reader's folders, its answers to NULL arguments and its version.
add_executable(reader_api_test ${CMAKE_CURRENT_LIST_DIR}/reader_api_test.cpp)
target_link_libraries(reader_api_test PRIVATE tarnvik::reader GTest::gtest_main tarnvik_warnings)
target_compile_definitions(reader_api_test PRIVATE TARNVIK_PROJECT_VERSION="${PROJECT_VERSION}")
gtest_discover_tests(reader_api_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# Every public header clean under a strict warning set, as C and C++ of each standard a user may
# build with, on the host and with the cross compilers.
add_test(NAME Headers.CompileWithoutAWarningAsEveryStandardOnEveryCompiler
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/public-headers
                 -P ${CMAKE_CURRENT_LIST_DIR}/reader_headers/check_public_headers.cmake)
set_tests_properties(Headers.CompileWithoutAWarningAsEveryStandardOnEveryCompiler PROPERTIES
                     TIMEOUT 300)

# The one-copy form: a Cortex-M3 firmware calling the reader from three units holds it once.
add_test(NAME Device.OneCopyOfTheReaderHoweverManyUnitsCallIt
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/reader-one-copy
                 -P ${CMAKE_CURRENT_LIST_DIR}/reader_one_copy/check_one_copy.cmake)
set_tests_properties(Device.OneCopyOfTheReaderHoweverManyUnitsCallIt PROPERTIES
                     SKIP_REGULAR_EXPRESSION "device test skipped:" TIMEOUT 300)
