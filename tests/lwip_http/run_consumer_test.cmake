# The installed lwIP port in a firmware's build: installs the build under test into WORK_DIR,
# compiles tests/lwip_http/consumer against it and LWIP_DIR for the host, and for the Cortex-M3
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

find_program(arm_gcc arm-none-eabi-gcc)
find_program(arm_size arm-none-eabi-size)
find_program(arm_nm arm-none-eabi-nm)
if(NOT arm_gcc OR NOT arm_size OR NOT arm_nm)
  if(DEFINED ENV{TARNVIK_REQUIRE_DEVICE_TESTS})
    message(FATAL_ERROR "arm-none-eabi-gcc, -size or -nm is missing")
  endif()
  message("the Cortex-M3 build skipped: arm-none-eabi-gcc is missing")
  return()
endif()
build_consumer(${WORK_DIR}/cortex-m3
  -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/examples/firmware/toolchain/cortex-m3.cmake)

# Section sizes of the port's own objects and of the engine it compiles: .text, .rodata (with
# .rodata.str), .data and .bss.
file(GLOB_RECURSE objects ${WORK_DIR}/cortex-m3/CMakeFiles/firmware_lwip_http*.dir/*tarnvik_http*.o*
     ${WORK_DIR}/cortex-m3/CMakeFiles/firmware_lwip_http.dir/*http_engine.c.o*)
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
  message("Cortex-M3 -Os ${name}: .text ${text} .rodata ${rodata} .data ${data} .bss ${bss}")
endforeach()
execute_process(COMMAND ${arm_nm} -S --size-sort -t d
                        ${WORK_DIR}/cortex-m3/libfirmware_lwip_http.a OUTPUT_VARIABLE symbols
                COMMAND_ERROR_IS_FATAL ANY)
# The server's RAM at the library's defaults (4 connections), held to its budget: a connection in
# at most 512 bytes, the whole server in at most 4 KiB.
foreach(symbol_budget firmware_server:4096 firmware_connection_bytes:512)
  string(REPLACE ":" ";" symbol_budget "${symbol_budget}")
  list(GET symbol_budget 0 symbol)
  list(GET symbol_budget 1 budget)
  if(NOT symbols MATCHES "0*([0-9]+) [bBdD] ${symbol}")
    message(FATAL_ERROR "no ${symbol} in libfirmware_lwip_http.a")
  endif()
  message("Cortex-M3 sizeof ${symbol}: ${CMAKE_MATCH_1} (at most ${budget})")
  if(CMAKE_MATCH_1 GREATER budget)
    message(FATAL_ERROR "${symbol} takes ${CMAKE_MATCH_1} bytes, over its ${budget}")
  endif()
endforeach()
