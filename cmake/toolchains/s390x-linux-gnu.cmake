# SPDX-License-Identifier: MIT
#
# Cross-compiles for 64-bit IBM Z (s390x), a big-endian Linux host, with Debian's
# g++-s390x-linux-gnu, and runs what it builds under user-mode QEMU (qemu-user's qemu-s390x).
#
#   cmake -S . -B build/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake
#
# Used by tests/big_endian/run_big_endian_check.sh to show that the tool writes the same image on a
# big-endian host as on a little-endian one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

# Debian installs the target's C and C++ libraries here; the compiler finds them by itself, QEMU
# needs to be told where the dynamic loader and the shared libraries lie.
set(TARNVIK_S390X_SYSROOT /usr/s390x-linux-gnu CACHE PATH
    "Where the s390x C library lives, for QEMU to load the built programs with")
set(CMAKE_FIND_ROOT_PATH ${TARNVIK_S390X_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Kept in the cache, so that a script can read from CMakeCache.txt how to run the built tool.
find_program(TARNVIK_QEMU_S390X qemu-s390x)
if(NOT TARNVIK_QEMU_S390X)
  message(FATAL_ERROR "qemu-s390x not found; on Debian install qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${TARNVIK_QEMU_S390X};-L;${TARNVIK_S390X_SYSROOT}" CACHE STRING
    "How to run a program built for s390x on the build host")
