# The example firmware (examples/firmware) on three emulated cores (the Cortex-M3, the Cortex-M0
# and RV32), built as a user's project is:
# against the package installed from the build under test. For each board it configures and
# builds the firmware with the core's toolchain file, boots it on QEMU and compares every line it
# prints (the files of examples/site with sizes and CRC-32, the answers to the URL requests, for
# the image in FLASH and for a copy at an odd address in RAM) with what the host works out from the
# folder.
#
#   cmake -DBUILD_DIR=<build under test> -DSOURCE_DIR=<repository> -DFIXTURE=<device_fixture>
#         -DWORK_DIR=... -DGENERATOR=... -DMAKE_PROGRAM=... -P this file
#
# Without the ARM toolchain it is skipped, and without the RV32 one it leaves that core out and
# says so, unless TARNVIK_REQUIRE_DEVICE_TESTS is set in the environment, as .ci/run sets it: then
# either fails (tests/support/requirements.cmake).
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../support/requirements.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/arm_toolchain.cmake)
if(DEVICE_TOOLS_MISSING)
  tarnvik_skip_test(DEVICE "${DEVICE_TOOLS_REASON}")
endif()

set(boards mps2-an385:cortex-m3:arm microbit:cortex-m0:arm)
set(RISCV_PACKAGES "gcc-riscv64-unknown-elf picolibc-riscv64-unknown-elf qemu-system-misc")
set(riscv_missing "")
foreach(tool riscv64-unknown-elf-gcc qemu-system-riscv32)
  string(MAKE_C_IDENTIFIER "${tool}" variable)
  find_program(TOOL_${variable} ${tool})
  if(NOT TOOL_${variable})
    string(APPEND riscv_missing " ${tool}")
  endif()
endforeach()
if(riscv_missing STREQUAL "")
  list(APPEND boards virt:rv32imc:riscv32)
else()
  string(CONCAT riscv_reason "RV32: missing${riscv_missing}; on Debian install ${RISCV_PACKAGES} "
         "with --no-install-recommends")
  tarnvik_skip_part(DEVICE "${riscv_reason}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed (${status}):\n${output}")
endif()

set(site ${SOURCE_DIR}/examples/site)
set(summary "")
foreach(board_core IN LISTS boards)
  string(REPLACE ":" ";" board_core "${board_core}")
  list(GET board_core 0 board)
  list(GET board_core 1 core)
  list(GET board_core 2 architecture)
  if(architecture STREQUAL "riscv32")
    set(qemu ${TOOL_qemu_system_riscv32} -M virt -bios none)
  else()
    set(qemu ${TOOL_qemu_system_arm} -M ${board})
  endif()
  set(build ${WORK_DIR}/${board})

  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/firmware -B ${build}
                          -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
                          -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/examples/firmware/toolchain/${core}.cmake
                          -DCMAKE_PREFIX_PATH=${prefix}
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring the firmware for ${board} failed (${status}):\n${output}")
  endif()
  # The package found must be the one just installed, not one elsewhere on the machine.
  file(STRINGS ${build}/CMakeCache.txt package_dir REGEX "^tarnvik_DIR:")
  if(NOT package_dir STREQUAL "tarnvik_DIR:PATH=${prefix}/share/cmake/tarnvik")
    message(FATAL_ERROR "the firmware for ${board} found the package elsewhere: ${package_dir}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build}
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building the firmware for ${board} failed (${status}):\n${output}")
  endif()

  # Semihosting writes to QEMU's standard error; the timeout turns a hang into a failure.
  execute_process(COMMAND ${TOOL_timeout} 60 ${qemu} -nographic
                          -monitor none -serial none -semihosting-config enable=on,target=native
                          -kernel ${build}/firmware.elf
                  INPUT_FILE /dev/null
                  OUTPUT_VARIABLE device_output ERROR_VARIABLE device_error
                  RESULT_VARIABLE device_status)
  execute_process(COMMAND ${FIXTURE} site-report ${site} ${board}
                  OUTPUT_VARIABLE expected COMMAND_ERROR_IS_FATAL ANY)
  if(NOT device_status EQUAL 0 OR NOT device_error STREQUAL expected OR
     NOT device_output STREQUAL "")
    file(WRITE ${build}/expected.txt "${expected}")
    file(WRITE ${build}/device.txt "${device_error}")
    message(FATAL_ERROR "the firmware on ${board} (exit status ${device_status}) does not agree "
                        "with the host; kept ${build}\n--- host\n${expected}--- device\n"
                        "${device_error}${device_output}")
  endif()
  string(REGEX MATCH "unaligned word load: [a-z]+" unaligned "${device_error}")
  string(REGEX MATCH "[0-9]+ files" files "${device_error}")
  string(APPEND summary "\n  ${board} (${core}): ${files}, ${unaligned}; same at an odd address")
endforeach()
if(NOT riscv_missing STREQUAL "")
  string(APPEND summary "\n  RV32 not run: missing${riscv_missing}; on Debian install "
                        "${RISCV_PACKAGES}")
endif()
message("firmware and host agree:${summary}")
file(REMOVE_RECURSE ${WORK_DIR})
