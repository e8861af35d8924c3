# The HTTP server for lwIP and the file hook for lwIP's httpd, run in-process on the host: lwIP's
# core is built here from the sources in LWIP_DIR with the tests' own lwipopts.h (NO_SYS=1), and a
# client pcb talks to the server over the loopback netif on a fake clock. Without LWIP_DIR the
# tests are reported as skipped, or failed where TARNVIK_REQUIRE_DEVICE_TESTS is set. Included
# from tests/CMakeLists.txt.
set(lwip_test_dir ${CMAKE_CURRENT_LIST_DIR})

if(NOT LWIP_DIR OR NOT EXISTS ${LWIP_DIR}/src/core/tcp.c)
  tarnvik_test_unavailable(LwipHttp.NeedsLwipSources DEVICE
    "the lwIP port's tests need LWIP_DIR, an lwIP 2.1 source tree (LWIP_DIR is '${LWIP_DIR}'; "
    "scripts/setup all fetches one)")
  return()
endif()

file(GLOB lwip_core_sources ${LWIP_DIR}/src/core/*.c ${LWIP_DIR}/src/core/ipv4/*.c)
add_library(tarnvik_test_lwip STATIC ${lwip_core_sources} ${LWIP_DIR}/src/apps/http/httpd.c
            ${LWIP_DIR}/src/apps/http/fs.c)
# The same lwIP with a device's small send queue and few segments.
add_library(tarnvik_test_lwip_tight STATIC ${lwip_core_sources})
target_compile_definitions(tarnvik_test_lwip_tight PUBLIC TARNVIK_TEST_TIGHT_POOLS)
foreach(lwip tarnvik_test_lwip tarnvik_test_lwip_tight)
  target_include_directories(${lwip} SYSTEM PUBLIC ${lwip_test_dir} ${LWIP_DIR}/src/include)
  # httpd's fs.c includes the port's empty file list (lwipopts.h names it).
  target_include_directories(${lwip} PRIVATE ${PROJECT_SOURCE_DIR}/ports/lwip)
  set_target_properties(${lwip} PROPERTIES C_STANDARD 99)
endforeach()

find_package(ZLIB REQUIRED)
foreach(test_name lwip_http_test lwip_httpd_fs_test)
  add_executable(${test_name} ${lwip_test_dir}/${test_name}.cpp ${lwip_test_dir}/lwip_loopback.cpp)
  target_include_directories(${test_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${lwip_test_dir})
  set_target_properties(${test_name} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                        C_EXTENSIONS OFF)
  target_link_libraries(${test_name} PRIVATE tarnvik_test_lwip GTest::gtest_main ZLIB::ZLIB
                        tarnvik_warnings)
  gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endforeach()
target_link_libraries(lwip_http_test PRIVATE tarnvik::lwip_http)
target_link_libraries(lwip_httpd_fs_test PRIVATE tarnvik::lwip_httpd_fs)

# POST /update as the example device wires it: the update receiver over the simulated NOR FLASH of
# tests/slots/, behind the server's streamed bodies and image swap.
add_executable(lwip_http_update_test ${lwip_test_dir}/lwip_http_update_test.cpp
               ${lwip_test_dir}/lwip_loopback.cpp)
target_include_directories(lwip_http_update_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                           ${lwip_test_dir})
set_target_properties(lwip_http_update_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                      C_EXTENSIONS OFF)
target_link_libraries(lwip_http_update_test PRIVATE tarnvik_test_lwip tarnvik::lwip_http
                      tarnvik::slots tarnvik_test_support GTest::gtest_main ZLIB::ZLIB
                      tarnvik_warnings)
target_compile_definitions(lwip_http_update_test PRIVATE TARNVIK_HTTP_STREAMED_BODY=1
                           TARNVIK_HTTP_IMAGE_SWAP=1)
gtest_discover_tests(lwip_http_update_test TEST_PREFIX LwipHttp. DISCOVERY_TIMEOUT 30
                     PROPERTIES TIMEOUT 120)

# Every test of the server again on the lwIP with the small send queue.
add_executable(lwip_http_tight_test ${lwip_test_dir}/lwip_http_test.cpp
               ${lwip_test_dir}/lwip_loopback.cpp)
target_include_directories(lwip_http_tight_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${lwip_test_dir})
set_target_properties(lwip_http_tight_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                      C_EXTENSIONS OFF)
target_link_libraries(lwip_http_tight_test PRIVATE tarnvik_test_lwip_tight tarnvik::lwip_http
                      GTest::gtest_main ZLIB::ZLIB tarnvik_warnings)
# The engine's limits, small enough that the tests reach each of them, for the glue and the engine
# alike (the bridge keeps the defaults).
# Streamed bodies, the image swap and the streams of events on, for the glue's side of them.
foreach(test_name lwip_http_test lwip_http_tight_test)
  target_compile_definitions(${test_name} PRIVATE TARNVIK_HTTP_TARGET_MAX=256u
                             TARNVIK_HTTP_HEAD_MAX=1024u TARNVIK_HTTP_BODY_MAX=64u
                             TARNVIK_HTTP_REPLY_MAX=128u TARNVIK_HTTP_STREAMED_BODY=1
                             TARNVIK_HTTP_IMAGE_SWAP=1 TARNVIK_HTTP_EVENTS=1)
endforeach()
gtest_discover_tests(lwip_http_tight_test TEST_PREFIX SmallSendQueue. DISCOVERY_TIMEOUT 30
                     PROPERTIES TIMEOUT 120)

# The installed port compiles into a firmware against its own lwipopts.h; its Cortex-M3 size.
add_test(NAME LwipHttp.InstalledPortCompilesIntoAFirmware
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DLWIP_DIR=${LWIP_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/lwip_http_consumer
                 -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                 -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -P ${lwip_test_dir}/run_consumer_test.cmake)
set_tests_properties(LwipHttp.InstalledPortCompilesIntoAFirmware PROPERTIES TIMEOUT 300)

# The server with its default limits behind the host's sockets, for the shared table of cases.
add_executable(lwip_http_bridge ${lwip_test_dir}/lwip_http_bridge.cpp)
# Every feature of the engine on, as serve has them, for the table's cases of each.
target_compile_definitions(lwip_http_bridge PRIVATE TARNVIK_TEST_DEFAULT_LIMITS
                           TARNVIK_HTTP_FALLBACK=1 TARNVIK_HTTP_RANGES=1 TARNVIK_HTTP_EVENTS=1
                           TARNVIK_HTTP_FILE_TAGS=1)
set_target_properties(lwip_http_bridge PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                      C_EXTENSIONS OFF)
target_link_libraries(lwip_http_bridge PRIVATE tarnvik_test_lwip tarnvik::lwip_http
                      tarnvik_warnings)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME LwipHttp.AnswersTheSharedTableOfCases
         COMMAND ${Python3_EXECUTABLE} ${lwip_test_dir}/run_shared_table.py
                 $<TARGET_FILE:lwip_http_bridge> $<TARGET_FILE:tarnvik> ${PROJECT_SOURCE_DIR}
                 ${CMAKE_CURRENT_BINARY_DIR}/lwip_http_table)
set_tests_properties(LwipHttp.AnswersTheSharedTableOfCases PROPERTIES TIMEOUT 300)
tarnvik_test_may_skip(LwipHttp.AnswersTheSharedTableOfCases)
