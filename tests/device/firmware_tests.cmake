# The example firmware in C (examples/firmware), built against the package installed from this
# build and run on an emulated Cortex-M3 (mps2-an385), Cortex-M0 (microbit) and RV32 (virt);
# included from tests/reader_tests.cmake, after device_fixture, which gives the host's side.
target_include_directories(device_fixture PRIVATE ${PROJECT_SOURCE_DIR}/examples/firmware)
add_test(NAME Device.ExampleFirmwareServesTheSiteOnCortexM3CortexM0AndRV32AsTheHostDoes
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DFIXTURE=$<TARGET_FILE:device_fixture>
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/device-firmware
                 -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                 -P ${CMAKE_CURRENT_LIST_DIR}/run_firmware_test.cmake)
set_tests_properties(Device.ExampleFirmwareServesTheSiteOnCortexM3CortexM0AndRV32AsTheHostDoes
                     PROPERTIES SKIP_REGULAR_EXPRESSION "device test skipped:" TIMEOUT 300)
