# Bare-metal RV32 (riscv64-unknown-elf-gcc with picolibc) for the example firmware, on the rv32imc
# core of QEMU's virt board:
#
#   cmake -S examples/firmware -B build/firmware-rv32 \
#         -DCMAKE_TOOLCHAIN_FILE=examples/firmware/toolchain/rv32imc.cmake \
#         -DCMAKE_PREFIX_PATH=<where tarnvik is installed>
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR riscv32)
set(FIRMWARE_CPU rv32imc)

set(CMAKE_C_COMPILER riscv64-unknown-elf-gcc)
# picolibc for memcpy, memcmp and memchr (its specs, given to compiling and linking alike, once).
set(CMAKE_C_FLAGS_INIT "-march=rv32imc -mabi=ilp32 --specs=picolibc.specs")
# No C library start files: the firmware's startup_riscv.c is the reset code. The board's linker
# script replaces picolibc's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles")
# CMake's compiler check would link a program without the firmware's linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Programs (the host's tarnvik among them) come from the host; the tarnvik package is the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
