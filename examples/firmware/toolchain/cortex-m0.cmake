# The Cortex-M0 (ARMv6-M) of QEMU's microbit board, which faults on any unaligned word load.
set(FIRMWARE_CPU cortex-m0)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake)
