# The installed slots module in a firmware's build: installs the build under test into WORK_DIR,
# then builds tests/slots/consumer against it through find_package and tarnvik::slots and through
# the pkg-config file's Cflags and slots_source, as a Makefile would, and runs each on the host;
# then builds it for the Cortex-M3 (mps2-an385) and the Cortex-M0 (microbit) and boots it on QEMU.
# Without the ARM toolchain the boards are a part that does not run here, by the rule of
# tests/support/requirements.cmake (a failure where TARNVIK_REQUIRE_DEVICE_TESTS is set).
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DMAKE_PROGRAM=...
#         -DC_COMPILER=... -P this file
cmake_minimum_required(VERSION 3.25)

# Runs the command after `what`; fails with its output unless it succeeds, else prints it.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("installing the build" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(build ${WORK_DIR}/cmake)
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${build}
    -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix})
run("building the consumer with CMake" ${CMAKE_COMMAND} --build ${build})
run("the consumer built with CMake" ${build}/slots_consumer)

find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/share/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags tarnvik OUTPUT_VARIABLE cflags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${PKG_CONFIG} --variable=slots_source tarnvik OUTPUT_VARIABLE source
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
run("building the consumer with pkg-config's flags" ${C_COMPILER} -std=c99 -Wall -Wextra
    -Wpedantic -Werror ${cflags} ${CMAKE_CURRENT_LIST_DIR}/consumer/slots_update.c
    ${CMAKE_CURRENT_LIST_DIR}/consumer/host_main.c ${source}
    -o ${WORK_DIR}/pkg-config-consumer)
run("the consumer built with pkg-config's flags" ${WORK_DIR}/pkg-config-consumer)
message("the installed module built and ran through CMake and through pkg-config")

include(${SOURCE_DIR}/tests/support/requirements.cmake)
include(${SOURCE_DIR}/tests/device/arm_toolchain.cmake)
if(DEVICE_TOOLS_MISSING)
  tarnvik_skip_part(DEVICE "the emulated boards: ${DEVICE_TOOLS_REASON}")
  return()
endif()
foreach(board_core mps2-an385:cortex-m3 microbit:cortex-m0)
  string(REPLACE ":" ";" board_core "${board_core}")
  list(GET board_core 0 board)
  list(GET board_core 1 core)
  set(build ${WORK_DIR}/${core})
  run("configuring the consumer for ${core}" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer
      -B ${build} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
      -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/examples/firmware/toolchain/${core}.cmake
      -DCMAKE_PREFIX_PATH=${prefix})
  run("building the consumer for ${core}" ${CMAKE_COMMAND} --build ${build})
  run("the consumer on ${board} (${core})" ${TOOL_timeout} 60 ${TOOL_qemu_system_arm} -M ${board}
      -nographic -monitor none -serial none -semihosting-config enable=on,target=native
      -kernel ${build}/slots_consumer.elf)
  message("the installed module took an update on ${board} (${core})")
endforeach()
