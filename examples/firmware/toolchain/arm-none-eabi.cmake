# Bare-metal ARM (arm-none-eabi-gcc with newlib-nano) for the example firmware; included by the
# toolchain file of a core, which sets FIRMWARE_CPU to its -mcpu name first:
#
#   cmake -S examples/firmware -B build/firmware-m3 \
#         -DCMAKE_TOOLCHAIN_FILE=examples/firmware/toolchain/cortex-m3.cmake \
#         -DCMAKE_PREFIX_PATH=<where tarnvik is installed>
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_C_FLAGS_INIT "-mcpu=${FIRMWARE_CPU} -mthumb")
# No C library start files: the firmware's startup.c is the reset code. nano.specs for a small C
# library (memcpy, memcmp, memchr), nosys.specs so that nothing expects an operating system.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles --specs=nano.specs --specs=nosys.specs")
# CMake's compiler check would link a program without the firmware's vector table and linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Programs (the host's tarnvik among them) come from the host. Packages from both the host and a
# sysroot: the tarnvik package is the host's. A toolchain file that sets PACKAGE to ONLY must give
# -Dtarnvik_DIR=<prefix>/share/cmake/tarnvik instead.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
