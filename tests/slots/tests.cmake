# The two image slots on a simulated NOR FLASH, and the update receiver over them: every cut of an
# update, and the refusals.
# Included from tests/CMakeLists.txt.
find_package(ZLIB REQUIRED)
add_executable(image_slots_test ${CMAKE_CURRENT_LIST_DIR}/image_slots_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/update_receiver_test.cpp)
set_target_properties(image_slots_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                      C_EXTENSIONS OFF)
target_link_libraries(image_slots_test PRIVATE tarnvik::slots tarnvik_test_support
                      GTest::gtest_main ZLIB::ZLIB tarnvik_warnings)
# The sanitizers that a build gives the C++ (the asan-ubsan preset's) check the module's C too.
string(REGEX MATCHALL "-f(no-)?sanitize[^ ]*" slots_sanitizers "${CMAKE_CXX_FLAGS}")
if(slots_sanitizers)
  target_compile_options(image_slots_test PRIVATE
                         $<$<COMPILE_LANGUAGE:C>:${slots_sanitizers} -fno-omit-frame-pointer>)
endif()
gtest_discover_tests(image_slots_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)

# The installed module, found by a firmware's CMake build and by its Makefile through pkg-config,
# taking an update on the host and on the emulated Cortex-M3 and Cortex-M0.
add_test(NAME Slots.InstalledModuleTakesAnUpdateOnTheHostAndOnEmulatedCores
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/slots_consumer
                 -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                 -DC_COMPILER=${CMAKE_C_COMPILER}
                 -P ${CMAKE_CURRENT_LIST_DIR}/run_installed_test.cmake)
set_tests_properties(Slots.InstalledModuleTakesAnUpdateOnTheHostAndOnEmulatedCores PROPERTIES
                     TIMEOUT 300)
