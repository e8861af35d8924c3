# tarnvik_add_image() and the package, as a user's project uses them; included from
# tests/CMakeLists.txt. Each test configures and builds the C project in consumer/ in a folder of its
# own below this build's tests/cmake_function.
set(cmake_function_work ${CMAKE_CURRENT_BINARY_DIR}/cmake_function)
set(cmake_function_args
    -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DTARNVIK=$<TARGET_FILE:tarnvik> -DSTAGE=$<TARGET_FILE:tarnvik-stage>
    -DINSPECT=$<TARGET_FILE:tarnvik-inspect>
    -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
    -DCXX_COMPILER=${CMAKE_CXX_COMPILER})

# Against the package installed from this build: the image linked whole, aligned and in its section,
# from a host build and from a Cortex-M0 cross build; and the configure errors for a bad name, a tree
# that holds the build folder, no C and a bad ALIGN.
add_test(NAME CMakeFunction.InstalledPackageLinksTheImageIntoACProgram
         COMMAND ${CMAKE_COMMAND} -DMODE=package ${cmake_function_args}
                 -DWORK_DIR=${cmake_function_work}/package
                 -P ${CMAKE_CURRENT_LIST_DIR}/run_consumer_test.cmake)

# An image in a region of its own, reached only through the region's symbols, through
# --gc-sections with and without KEEP on a Cortex-M0, an RV32 core and the host; and the links that
# must stop: the image dropped, and an image too big for its region.
add_test(NAME CMakeFunction.ImageInItsOwnRegionSurvivesGcSectionsWithAndWithoutKeep
         COMMAND ${CMAKE_COMMAND} ${cmake_function_args}
                 -DWORK_DIR=${cmake_function_work}/region
                 -P ${CMAKE_CURRENT_LIST_DIR}/run_region_test.cmake)
set_tests_properties(CMakeFunction.ImageInItsOwnRegionSurvivesGcSectionsWithAndWithoutKeep
                     PROPERTIES TIMEOUT 300)

# With add_subdirectory() of this tree: the tarnvik built there packs, but never in a cross build.
add_test(NAME CMakeFunction.AddSubdirectoryPacksWithAHostTool
         COMMAND ${CMAKE_COMMAND} -DMODE=subdirectory ${cmake_function_args}
                 -DWORK_DIR=${cmake_function_work}/subdirectory
                 -P ${CMAKE_CURRENT_LIST_DIR}/run_consumer_test.cmake)

# What Ninja (and make) rebuild after each kind of change to the tree.
if(CMAKE_GENERATOR MATCHES "Ninja")
  set(cmake_function_ninja ${CMAKE_MAKE_PROGRAM})
else()
  find_program(cmake_function_ninja NAMES ninja ninja-build)
endif()
find_program(cmake_function_make NAMES gmake make)
if(NOT cmake_function_make)
  set(cmake_function_make "")
endif()
add_test(NAME CMakeFunction.PacksAgainExactlyWhenTheTreeChanges
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_incremental.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_CURRENT_LIST_DIR}/consumer
                 ${cmake_function_work}/incremental ${cmake_function_ninja} ${cmake_function_make})
# Each option's table, the trees that broke the function, and the depfile of odd entries, with
# Ninja and with the Makefile generator.
add_test(NAME CMakeFunction.OptionsSelectExactlyTheFilesPacked.Ninja
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_options.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_CURRENT_LIST_DIR}/consumer ${cmake_function_work}/options-ninja Ninja
                 ${cmake_function_ninja})
set_tests_properties(CMakeFunction.OptionsSelectExactlyTheFilesPacked.Ninja PROPERTIES
                     ENVIRONMENT CMAKE=${CMAKE_COMMAND} TIMEOUT 300)
if(cmake_function_make)
  add_test(NAME CMakeFunction.OptionsSelectExactlyTheFilesPacked.UnixMakefiles
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_options.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_CURRENT_LIST_DIR}/consumer ${cmake_function_work}/options-make
                   "Unix Makefiles" ${cmake_function_make})
  set_tests_properties(CMakeFunction.OptionsSelectExactlyTheFilesPacked.UnixMakefiles PROPERTIES
                       ENVIRONMENT CMAKE=${CMAKE_COMMAND} TIMEOUT 300)
endif()
set_tests_properties(CMakeFunction.InstalledPackageLinksTheImageIntoACProgram
                     CMakeFunction.AddSubdirectoryPacksWithAHostTool
                     CMakeFunction.PacksAgainExactlyWhenTheTreeChanges
                     PROPERTIES TIMEOUT 120)
set_tests_properties(CMakeFunction.PacksAgainExactlyWhenTheTreeChanges PROPERTIES
                     ENVIRONMENT CMAKE=${CMAKE_COMMAND})

# The Make fragment through pkg-config: a host program's image with every option, its rebuilds and
# failures, and examples/make-firmware on the emulated Cortex-M0 (needs make; the device part
# skips without the ARM toolchain and QEMU unless TARNVIK_REQUIRE_DEVICE_TESTS is set).
if(cmake_function_make)
  add_test(NAME CMakeFunction.MakeFragmentPacksAndRebuildsAsTheFunctionDoes
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_make.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                   ${cmake_function_work}/make ${cmake_function_make}
                   $<TARGET_FILE:device_fixture>)
  set_tests_properties(CMakeFunction.MakeFragmentPacksAndRebuildsAsTheFunctionDoes PROPERTIES
                       ENVIRONMENT CMAKE=${CMAKE_COMMAND} TIMEOUT 300)
  tarnvik_test_may_skip(CMakeFunction.MakeFragmentPacksAndRebuildsAsTheFunctionDoes)
endif()

# The globs of EXCLUDE and GZIP, GZIP_ONLY, and the values every option refuses: each table run
# by tarnvik-stage, the CMake function and the Make fragment on one tree.
if(cmake_function_make AND cmake_function_ninja)
  add_test(NAME CMakeFunction.TheStageCMakeAndMakeShareTheGlobsAndTheRules
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_shared_rules.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_CURRENT_LIST_DIR}/consumer ${CMAKE_CURRENT_LIST_DIR}/make_consumer
                   ${cmake_function_work}/shared_rules ${cmake_function_ninja} ${cmake_function_make})
  set_tests_properties(CMakeFunction.TheStageCMakeAndMakeShareTheGlobsAndTheRules PROPERTIES
                       ENVIRONMENT CMAKE=${CMAKE_COMMAND} TIMEOUT 300)
endif()

# tarnvik-stage's pieces: globs, the options' rules, the gzip form, the CRC-32, the depfile and the
# command line.
if(TARGET tarnvik_stage_core)
  add_executable(stage_test ${PROJECT_SOURCE_DIR}/tests/stage_test.cpp)
  target_link_libraries(stage_test PRIVATE tarnvik_stage_core tarnvik_test_support
                        GTest::gtest_main tarnvik_warnings)
  target_compile_definitions(stage_test PRIVATE TARNVIK_STAGE_PATH="$<TARGET_FILE:tarnvik-stage>"
                             TARNVIK_STAGE_VERSION="${PROJECT_VERSION}")
  add_dependencies(stage_test tarnvik-stage)
  # The broken-listing case runs only under the fault shim (below), not as a skipped test here.
  gtest_discover_tests(stage_test DISCOVERY_TIMEOUT 30 TEST_FILTER "-StageWalk.*"
                       PROPERTIES TIMEOUT 60)
  # The staging walk once more with the fault shim breaking a listing after one entry.
  add_test(NAME Stage.ListingsThatFailPartWay
           COMMAND stage_test --gtest_filter=StageWalk.AListingThatFailsPartWayRefusesTheStage)
  set_tests_properties(Stage.ListingsThatFailPartWay PROPERTIES TIMEOUT 60 ENVIRONMENT
    "LD_PRELOAD=$<TARGET_FILE:tarnvik_fault_shim>;TARNVIK_FAULT_TARGET=$<TARGET_FILE:stage_test>;TARNVIK_FAULT_LISTING_ERROR_AFTER=listing-breaks-after-this")
  add_dependencies(stage_test tarnvik_fault_shim)
endif()
