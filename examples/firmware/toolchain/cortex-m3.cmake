# The Cortex-M3 (ARMv7-M) of QEMU's mps2-an385 board.
set(FIRMWARE_CPU cortex-m3)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake)
