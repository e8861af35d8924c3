# Finds the bare-metal ARM toolchain and QEMU for the device test and the code-size measurement.
# Sets DEVICE_TOOLS_MISSING to a description of what is missing, or to "" when all is there, and
# DEVICE_TOOLS_REASON to what a test that cannot run for it says: what is missing, what to install.
set(DEVICE_TOOLS_MISSING "")
foreach(tool arm-none-eabi-g++ arm-none-eabi-gcc arm-none-eabi-objcopy arm-none-eabi-nm
        arm-none-eabi-size qemu-system-arm timeout)
  string(MAKE_C_IDENTIFIER "${tool}" variable)
  find_program(TOOL_${variable} ${tool})
  if(NOT TOOL_${variable})
    string(APPEND DEVICE_TOOLS_MISSING " ${tool}")
  endif()
endforeach()
if(TOOL_arm_none_eabi_gcc)
  # The compiler answers with the bare name when the C library for it is not installed.
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} -print-file-name=nano.specs
                  OUTPUT_VARIABLE nano_specs OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${nano_specs}")
    string(APPEND DEVICE_TOOLS_MISSING " newlib-nano")
  endif()
endif()
set(DEVICE_PACKAGES "gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-dev qemu-system-arm")
string(CONCAT DEVICE_TOOLS_REASON "missing${DEVICE_TOOLS_MISSING}; on Debian install "
       "${DEVICE_PACKAGES} with --no-install-recommends")

set(DEVICE_CXX_FLAGS -mcpu=cortex-m3 -mthumb -std=c++17 -Os -fno-exceptions -fno-rtti
    -ffunction-sections -fdata-sections -Wall -Wextra -Wpedantic -Werror)
