# The reader on an emulated Cortex-M3: packs the fixture tree with tarnvik, appends the image to a
# firmware built with the reader header, boots it on QEMU's mps2-an385 and compares every line the
# firmware prints with the report the host works out from the tree. tarnvik-inspect must find the
# same image at the end of the same FLASH image.
#
#   cmake -DTARNVIK=... -DINSPECT=... -DFIXTURE=... -DSOURCE_DIR=... -DWORK_DIR=... -P this file
#
# Without the toolchain it is skipped, or fails where TARNVIK_REQUIRE_DEVICE_TESTS is set, as
# .ci/run sets it (tests/support/requirements.cmake).
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../support/requirements.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/arm_toolchain.cmake)
if(DEVICE_TOOLS_MISSING)
  tarnvik_skip_test(DEVICE "${DEVICE_TOOLS_REASON}")
endif()

string(RANDOM LENGTH 8 run_id)
set(run_dir ${WORK_DIR}/run-${run_id})
file(MAKE_DIRECTORY ${run_dir})
set(device_dir ${CMAKE_CURRENT_LIST_DIR})

# The fixture tree and its image.
execute_process(COMMAND ${FIXTURE} tree ${run_dir}/tree COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${TARNVIK} ${run_dir}/tree ${run_dir}/image.bin
                OUTPUT_VARIABLE packing_output RESULT_VARIABLE packing_status)
if(NOT packing_status EQUAL 0)
  message(FATAL_ERROR "tarnvik failed (${packing_status}):\n${packing_output}")
endif()

# The firmware; linked by the C driver, since it needs nothing of the C++ library.
foreach(source firmware startup)
  execute_process(COMMAND ${TOOL_arm_none_eabi_g__} ${DEVICE_CXX_FLAGS}
                          -I${SOURCE_DIR}/include -I${device_dir}
                          -c ${device_dir}/${source}.cpp -o ${run_dir}/${source}.o
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} -mcpu=cortex-m3 -mthumb
                        ${run_dir}/firmware.o ${run_dir}/startup.o
                        --specs=nano.specs --specs=rdimon.specs -nostartfiles
                        -T ${device_dir}/mps2_an385.ld -Wl,--gc-sections -o ${run_dir}/firmware.elf
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${TOOL_arm_none_eabi_objcopy} -O binary ${run_dir}/firmware.elf
                        ${run_dir}/firmware.bin
                COMMAND_ERROR_IS_FATAL ANY)

# The firmware looks for the image at __firmware_end__, which must be the raw image's end.
execute_process(COMMAND ${TOOL_arm_none_eabi_nm} ${run_dir}/firmware.elf
                OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "([0-9a-fA-F]+) [A-Za-z] __firmware_end__" ignored "${symbols}")
math(EXPR firmware_end "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT DECIMAL)
file(SIZE ${run_dir}/firmware.bin firmware_size)
if(NOT firmware_end EQUAL firmware_size)
  message(FATAL_ERROR "__firmware_end__ is ${firmware_end}, but firmware.bin holds "
                      "${firmware_size} bytes")
endif()

execute_process(COMMAND ${FIXTURE} flash ${run_dir}/firmware.bin ${run_dir}/image.bin
                        ${run_dir}/flash.bin ${run_dir}/device.bin
                COMMAND_ERROR_IS_FATAL ANY)

# The host's own reading of the same FLASH image.
execute_process(COMMAND ${INSPECT} verify --offset auto ${run_dir}/flash.bin ${run_dir}/tree
                OUTPUT_VARIABLE inspect_output ERROR_VARIABLE inspect_error
                RESULT_VARIABLE inspect_status)
if(NOT inspect_status EQUAL 0 OR NOT inspect_output MATCHES "at offset ${firmware_size},")
  message(FATAL_ERROR "tarnvik-inspect did not find the image at offset ${firmware_size} "
                      "(${inspect_status}):\n${inspect_output}${inspect_error}")
endif()

execute_process(COMMAND ${FIXTURE} report ${run_dir}/tree
                OUTPUT_VARIABLE expected COMMAND_ERROR_IS_FATAL ANY)

# Erased FLASH follows the image on the device.
execute_process(COMMAND ${TOOL_timeout} 60 ${TOOL_qemu_system_arm} -M mps2-an385 -display none
                        -monitor none -serial null -semihosting-config enable=on,target=native
                        -kernel ${run_dir}/device.bin
                INPUT_FILE /dev/null
                OUTPUT_VARIABLE device_output ERROR_VARIABLE device_error
                RESULT_VARIABLE device_status)

if(NOT device_status EQUAL 0 OR NOT device_output STREQUAL expected)
  file(WRITE ${run_dir}/expected.txt "${expected}")
  file(WRITE ${run_dir}/device.txt "${device_output}")
  message(FATAL_ERROR "the firmware (exit status ${device_status}) does not agree with the host; "
                      "kept ${run_dir}\n--- host\n${expected}--- device\n${device_output}"
                      "${device_error}")
endif()

string(REGEX MATCH "files ([0-9]+)" ignored "${device_output}")
message("device and host agree on ${CMAKE_MATCH_1} files at offset ${firmware_size} of FLASH")
file(REMOVE_RECURSE ${run_dir})
