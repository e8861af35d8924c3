# The installed lwIP port in a firmware's build: installs the build under test into WORK_DIR,
# compiles tests/lwip_http/consumer against it and LWIP_DIR for the host, with CMake and with GNU
# Make through pkg-config, and with CMake for the Cortex-M3
# when arm-none-eabi-gcc is there, whose objects' section sizes it prints (docs/http-server.md
# quotes them), and whose server it holds to its RAM budget: a connection in at most 512 bytes,
# the server with 4 connections in at most 4 KiB.
#
#   cmake -DBUILD_DIR=... -DLWIP_DIR=... -DWORK_DIR=... -DGENERATOR=... -DMAKE_PROGRAM=...
#         -DSOURCE_DIR=... -P this file
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

function(build_consumer build)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${build}
                          -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
                          -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DLWIP_DIR=${LWIP_DIR} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring the consumer in ${build} failed:\n${output}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building the consumer in ${build} failed:\n${output}")
  endif()
endfunction()

build_consumer(${WORK_DIR}/host)
# With the engine's events on, the RTOS build among them.
build_consumer(${WORK_DIR}/host-events -DFIRMWARE_DEFINITIONS=TARNVIK_HTTP_EVENTS=1)

# The same with GNU Make through pkg-config (consumer/Makefile): the server's object defines the
# same symbols as the one CMake built, and httpd's file system holds no demo page of lwIP's.
find_program(make_program NAMES gmake make)
find_program(nm_program nm)
if(make_program AND nm_program)
  set(make_build ${WORK_DIR}/make)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${WORK_DIR}/prefix/share/pkgconfig
                          ${make_program} -C ${CMAKE_CURRENT_LIST_DIR}/consumer LWIP_DIR=${LWIP_DIR}
                          BUILD=${make_build}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building the consumer with make failed:\n${output}")
  endif()
  file(GLOB_RECURSE cmake_object ${WORK_DIR}/host/CMakeFiles/firmware_lwip_http.dir/*tarnvik_http.c.o)
  foreach(object make cmake)
    if(object STREQUAL make)
      set(path ${make_build}/port/tarnvik_http.o)
    else()
      set(path ${cmake_object})
    endif()
    execute_process(COMMAND ${nm_program} -g --defined-only -j ${path}
                    OUTPUT_VARIABLE ${object}_symbols COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  if(NOT make_symbols STREQUAL cmake_symbols OR make_symbols STREQUAL "")
    message(FATAL_ERROR "the server's object built with make defines other symbols than CMake's:\n"
                        "make:\n${make_symbols}\nCMake:\n${cmake_symbols}")
  endif()
  execute_process(COMMAND ${nm_program} ${make_build}/lwip/fs.o OUTPUT_VARIABLE fs_symbols
                  COMMAND_ERROR_IS_FATAL ANY)
  if(fs_symbols MATCHES "sics|404_html|index_html")
    message(FATAL_ERROR "httpd's fs.c holds lwIP's demo pages:\n${fs_symbols}")
  endif()
  message("the server's object built with make defines the symbols CMake's does")
elseif(DEFINED ENV{TARNVIK_REQUIRE_DEVICE_TESTS})
  message(FATAL_ERROR "make or nm is missing")
endif()

find_program(arm_gcc arm-none-eabi-gcc)
find_program(arm_size arm-none-eabi-size)
find_program(arm_nm arm-none-eabi-nm)
if(NOT arm_gcc OR NOT arm_size OR NOT arm_nm)
  include(${CMAKE_CURRENT_LIST_DIR}/../support/requirements.cmake)
  tarnvik_skip_part(DEVICE "the Cortex-M3 build: arm-none-eabi-gcc, -size or -nm is missing")
  return()
endif()
build_consumer(${WORK_DIR}/cortex-m3
  -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/examples/firmware/toolchain/cortex-m3.cmake)

# Section sizes of the port's own objects and of the engine it compiles: .text, .rodata (with
# .rodata.str), .data and .bss, printed with `label`; then the server's RAM at the library's
# defaults (4 connections), held to its budget: a connection in at most 512 bytes, the whole server
# in at most 4 KiB. Sets glue_code (the .text and .rodata of tarnvik_http.c) and server_bytes.
function(report_sizes build label)
  file(GLOB_RECURSE objects ${build}/CMakeFiles/firmware_lwip_http*.dir/*tarnvik_http*.o*
       ${build}/CMakeFiles/firmware_lwip_http.dir/*http_engine.c.o*)
  foreach(object ${objects})
    execute_process(COMMAND ${arm_size} -A ${object} OUTPUT_VARIABLE sections
                    COMMAND_ERROR_IS_FATAL ANY)
    foreach(kind text rodata data bss)
      set(${kind} 0)
    endforeach()
    string(REPLACE "\n" ";" lines "${sections}")
    foreach(line ${lines})
      if(line MATCHES "^\\.(text|rodata|data|bss)[^ ]* +([0-9]+)")
        math(EXPR ${CMAKE_MATCH_1} "${${CMAKE_MATCH_1}} + ${CMAKE_MATCH_2}")
      endif()
    endforeach()
    get_filename_component(name ${object} NAME)
    message("Cortex-M3 -Os ${label}${name}: .text ${text} .rodata ${rodata} .data ${data} "
            ".bss ${bss}")
    if(name MATCHES "^tarnvik_http\\.c\\.o")
      math(EXPR code "${text} + ${rodata}")
      set(glue_code ${code} PARENT_SCOPE)
    endif()
  endforeach()
  execute_process(COMMAND ${arm_nm} -S --size-sort -t d ${build}/libfirmware_lwip_http.a
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  foreach(symbol_budget firmware_server:4096 firmware_connection_bytes:512)
    string(REPLACE ":" ";" symbol_budget "${symbol_budget}")
    list(GET symbol_budget 0 symbol)
    list(GET symbol_budget 1 budget)
    if(NOT symbols MATCHES "0*([0-9]+) [bBdD] ${symbol}")
      message(FATAL_ERROR "no ${symbol} in ${build}/libfirmware_lwip_http.a")
    endif()
    message("Cortex-M3 ${label}sizeof ${symbol}: ${CMAKE_MATCH_1} (at most ${budget})")
    if(CMAKE_MATCH_1 GREATER budget)
      message(FATAL_ERROR "${symbol} takes ${CMAKE_MATCH_1} bytes, over its ${budget}")
    endif()
    if(symbol STREQUAL "firmware_server")
      set(server_bytes ${CMAKE_MATCH_1} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

report_sizes(${WORK_DIR}/cortex-m3 "")
set(default_glue ${glue_code})
set(default_server ${server_bytes})

# The same with the engine's events on: what they add to the glue and to the server's state.
build_consumer(${WORK_DIR}/cortex-m3-events
  -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/examples/firmware/toolchain/cortex-m3.cmake
  -DFIRMWARE_DEFINITIONS=TARNVIK_HTTP_EVENTS=1)
report_sizes(${WORK_DIR}/cortex-m3-events "(events) ")
math(EXPR glue "${glue_code} - ${default_glue}")
math(EXPR server "${server_bytes} - ${default_server}")
message("feature events, the lwIP glue: +${glue} bytes of code, +${server} bytes the server "
        "(4 connections and their 2 streams)")
