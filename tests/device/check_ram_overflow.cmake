# The web device built for 64 KiB of RAM must not link when it does not fit: configured as
# build_web_device.cmake configures it, against the package that script installed, but asking for
# a stack of the whole 64 KiB, the link must fail with the linker script's message.
#
#   cmake -DPREFIX=<installed package> -DSOURCE_DIR=<repository> -DWORK_DIR=... -DLWIP_DIR=...
#         -DGENERATOR=... -DMAKE_PROGRAM=... -P this file
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/requirements.cmake)

# The web device's build test installs the package, or is skipped for want of a tool.
if(NOT EXISTS ${PREFIX}/share/cmake/tarnvik)
  tarnvik_skip_test(DEVICE "no package installed in ${PREFIX} (the web device's build test makes it)")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/web-device -B ${WORK_DIR} -G ${GENERATOR}
          -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
          --toolchain ${SOURCE_DIR}/examples/firmware/toolchain/cortex-m3.cmake
          -DCMAKE_PREFIX_PATH=${PREFIX} -DLWIP_DIR=${LWIP_DIR} -DWEB_DEVICE_RAM_KIB=64
          -DCMAKE_EXE_LINKER_FLAGS=-Wl,--defsym=STACK_SIZE=65536
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the web device for 64 KiB failed (${status}):\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --parallel 4
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
set(expected "RAM is too small for .data, .bss and STACK_SIZE bytes of stack")
if(status EQUAL 0 OR EXISTS ${WORK_DIR}/web-device.elf)
  message(FATAL_ERROR "the web device with a 64 KiB stack linked into 64 KiB of RAM")
endif()
string(FIND "${output}" "${expected}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "the failed link did not say \"${expected}\":\n${output}")
endif()
string(REGEX MATCH "[^\n]*${expected}[^\n]*" line "${output}")
message("the link failed as it should: ${line}")
