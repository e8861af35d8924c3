# Builds examples/web-device as a user's project is built: against the package installed from the
# build under test and an lwIP source tree (LWIP_DIR, from -D or the environment). Three
# firmwares, each beside the image it serves (site.img):
#   WORK_DIR/site/web-device.elf     serving examples/site, the default (raw requests, the browser);
#   WORK_DIR/http/web-device.elf     serving tests/http/site, for the shared table of HTTP cases;
#   WORK_DIR/hostile/web-device.elf  serving examples/site and a 300,000-byte big.bin, with lwIP's
#                                    pool counts and their route (WEB_DEVICE_LWIP_STATS) and the
#                                    burst of events (WEB_DEVICE_EVENT_BURST), for the hostile
#                                    clients and the events' test;
#   WORK_DIR/updated/web-device.elf  (the 4 MiB build alone) serving examples/site with one file
#                                    changed, the next firmware of a caching test;
#   WORK_DIR/plain/web-device.elf    (the 4 MiB build alone) serving examples/site with the HTTP
#                                    engine at the library's defaults, for the flash budget.
# The table's firmware answers app routes with the page of the table's SERVER_SETTINGS
# (tests/http/http_cases.py, read with PYTHON) and takes its Cache-Control rules; the others take
# the example's own.
#
#   cmake -DBUILD_DIR=<build under test> -DSOURCE_DIR=<repository> -DWORK_DIR=...
#         -DGENERATOR=... -DMAKE_PROGRAM=... -DPYTHON=... [-DLWIP_DIR=...] [-DRAM_KIB=64|32]
#         -P this file
#
# RAM_KIB=64 or 32 builds the first three for that much RAM (the example's WEB_DEVICE_RAM_KIB).
#
# Without the toolchain or lwIP it is skipped, unless TARNVIK_REQUIRE_DEVICE_TESTS is set in the
# environment, as .ci/run sets it (tests/support/requirements.cmake).
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../support/requirements.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/arm_toolchain.cmake)
set(missing "")
if(DEVICE_TOOLS_MISSING)
  set(missing "${DEVICE_TOOLS_REASON}")
endif()
if(NOT LWIP_DIR)
  set(LWIP_DIR "$ENV{LWIP_DIR}")
endif()
if(NOT EXISTS "${LWIP_DIR}/src/core/tcp.c")
  if(missing)
    string(APPEND missing "; ")
  endif()
  string(APPEND missing "no lwIP source tree at LWIP_DIR='${LWIP_DIR}' (an lwIP 2.1 tree; "
                        "scripts/setup all fetches Debian's source package lwip)")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
if(missing)
  tarnvik_skip_test(DEVICE "${missing}")
endif()

function(run what)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE output
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${output}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
run("cmake --install ${BUILD_DIR}" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The hostile clients' site: a file large enough that its answers stall on a shut window.
set(hostile_site ${WORK_DIR}/hostile-site)
file(COPY ${SOURCE_DIR}/examples/site/ DESTINATION ${hostile_site})
string(REPEAT "0123456789abcdef" 18750 big)
file(WRITE ${hostile_site}/big.bin "${big}")

file(STRINGS ${SOURCE_DIR}/tests/http/http_cases.py settings REGEX "^ +\"fallback\": ")
if(NOT settings MATCHES "\"fallback\": \"([^\"]+)\"")
  message(FATAL_ERROR "no fallback page in tests/http/http_cases.py's SERVER_SETTINGS")
endif()
set(table_fallback ${CMAKE_MATCH_1})

# The next firmware's site: one file of examples/site changed, the others as they were.
set(updated_site ${WORK_DIR}/updated-site)
file(COPY ${SOURCE_DIR}/examples/site/ DESTINATION ${updated_site})
# (the rule that tests/serve/cache_after_update.py appends, and looks for on the page).
file(APPEND ${updated_site}/style.css "\nbody { outline-color: rgb(1, 2, 3); }\n")

# The 4 MiB build adds "updated" and "plain": examples/site with the engine at the library's
# defaults (WEB_DEVICE_ENGINE_FEATURES=OFF), whose serving code the flash budget holds.
set(variants site:${SOURCE_DIR}/examples/site http:${SOURCE_DIR}/tests/http/site
             hostile:${hostile_site})
if(NOT RAM_KIB)
  list(APPEND variants updated:${updated_site} plain:${SOURCE_DIR}/examples/site)
endif()

# The shared table's Cache-Control rules, as a CMake list of GLOB=VALUE.
execute_process(COMMAND ${PYTHON} -c
    "import sys; sys.path.insert(0, sys.argv[1]); import http_cases; print(';'.join('%s=%s' % r for r in http_cases.SERVER_SETTINGS['cache']), end='')"
    ${SOURCE_DIR}/tests/http OUTPUT_VARIABLE table_cache_rules COMMAND_ERROR_IS_FATAL ANY)
foreach(variant_site IN LISTS variants)
  string(REGEX MATCH "^[a-z]+" variant "${variant_site}")
  string(REGEX REPLACE "^[a-z]+:" "" site "${variant_site}")
  set(build ${WORK_DIR}/${variant})
  set(stats OFF)
  set(features ON)
  set(fallback index.htm)
  if(variant STREQUAL "hostile")
    set(stats ON)
  elseif(variant STREQUAL "http")
    set(fallback ${table_fallback})
  elseif(variant STREQUAL "plain")
    set(features OFF)
  endif()
  # A list holds ";", which a command line would split: the rules go in through a cache script.
  set(cache_option "")
  if(variant STREQUAL "http")
    file(WRITE ${WORK_DIR}/http-cache.cmake
         "set(WEB_DEVICE_CACHE [==[${table_cache_rules}]==] CACHE STRING \"\")\n")
    set(cache_option -C ${WORK_DIR}/http-cache.cmake)
  endif()
  run("configuring examples/web-device for ${variant}"
      ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/web-device -B ${build} -G ${GENERATOR}
      -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
      --toolchain ${SOURCE_DIR}/examples/firmware/toolchain/cortex-m3.cmake
      -DCMAKE_PREFIX_PATH=${prefix} -DLWIP_DIR=${LWIP_DIR} -DSITE_DIR=${site}
      -DWEB_DEVICE_LWIP_STATS=${stats} -DWEB_DEVICE_EVENT_BURST=${stats}
      -DWEB_DEVICE_RAM_KIB=${RAM_KIB} -DWEB_DEVICE_ENGINE_FEATURES=${features}
      -DWEB_DEVICE_FALLBACK=${fallback} ${cache_option})
  # The package found must be the one just installed, not one elsewhere on the machine.
  file(STRINGS ${build}/CMakeCache.txt package_dir REGEX "^tarnvik_DIR:")
  if(NOT package_dir STREQUAL "tarnvik_DIR:PATH=${prefix}/share/cmake/tarnvik")
    message(FATAL_ERROR "the web device found the package elsewhere: ${package_dir}")
  endif()
  run("building examples/web-device for ${variant}" ${CMAKE_COMMAND} --build ${build} --parallel 4)
  if(NOT EXISTS ${build}/web-device.elf OR NOT EXISTS ${build}/site.img)
    message(FATAL_ERROR "the build of ${variant} gave no web-device.elf and site.img")
  endif()
endforeach()
# The next site: examples/site with a page of its own, packed into an update file by a project of
# the user's kind (any C compiler does: the update file is written at build time).
set(next ${WORK_DIR}/next)
file(COPY ${SOURCE_DIR}/examples/site/ DESTINATION ${next}/site)
file(READ ${next}/site/index.htm page)
string(REPLACE "Device status</" "Device status, updated</" page "${page}")
file(WRITE ${next}/site/index.htm "${page}")
# and a 64 KiB file, so that the update takes the FLASH for a while: 18 erases and 269 programs.
string(REPEAT "0123456789abcdef" 4096 next_big)
file(WRITE ${next}/site/big.bin "${next_big}")
file(WRITE ${next}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(next LANGUAGES C)
find_package(tarnvik 1.0 REQUIRED)
tarnvik_add_image(next DIRECTORY site UPDATE_FILE next.upd)
")
run("configuring the next site's update file"
    ${CMAKE_COMMAND} -S ${next} -B ${next}/build -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_PREFIX_PATH=${prefix})
run("building the next site's update file" ${CMAKE_COMMAND} --build ${next}/build)
if(NOT EXISTS ${next}/build/next.upd)
  message(FATAL_ERROR "the next site's build gave no next.upd")
endif()
message("web device built: ${WORK_DIR}/site/web-device.elf, ${WORK_DIR}/http/web-device.elf, "
        "${WORK_DIR}/hostile/web-device.elf")
