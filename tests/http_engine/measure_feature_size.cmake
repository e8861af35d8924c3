# What one of the engine's compile-time features adds on the Cortex-M3 at -Os, against the default
# build: the .text and .rodata of http_engine.c linked with --gc-sections from its entry points
# (the feature's own among them), and the bytes of a session and of the engine. Prints one line:
#   feature <NAME>: +N bytes of code, +M bytes a session, +K bytes the engine
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -DFEATURE=TARNVIK_HTTP_...
#         -DNAME=<name> [-DENTRIES=<the feature's functions, comma-separated>] -P this file
cmake_minimum_required(VERSION 3.25)

include(${SOURCE_DIR}/tests/device/arm_toolchain.cmake)
if(NOT TOOL_arm_none_eabi_gcc OR NOT TOOL_arm_none_eabi_nm OR NOT TOOL_arm_none_eabi_size)
  if(DEFINED ENV{TARNVIK_REQUIRE_DEVICE_TESTS})
    message(FATAL_ERROR "missing the ARM toolchain; on Debian install ${DEVICE_PACKAGES}")
  endif()
  message("skipped: no ARM toolchain (on Debian: ${DEVICE_PACKAGES})")
  return()
endif()

file(MAKE_DIRECTORY ${WORK_DIR})
string(REPLACE "," ";" ENTRIES "${ENTRIES}")
set(entries tarnvik_http_engine_init tarnvik_http_engine_set_routes tarnvik_http_session_begin
    tarnvik_http_session_end tarnvik_http_can_push tarnvik_http_push tarnvik_http_push_end
    tarnvik_http_timeout tarnvik_http_pull tarnvik_http_sent tarnvik_http_state
    tarnvik_http_closes tarnvik_http_progress tarnvik_http_outcome_of tarnvik_http_crc32)

# <build>_code (.text and .rodata), <build>_session and <build>_engine for the engine built with
# the definitions given after the build's name.
function(measure build)
  set(flags -mcpu=cortex-m3 -mthumb -Os -std=c99 -ffunction-sections -fdata-sections -Wall
      -Wextra -Wpedantic -Werror -I${SOURCE_DIR}/include ${ARGN})
  set(kept "")
  foreach(entry IN LISTS entries)
    list(APPEND kept -Wl,-u,${entry})
  endforeach()
  if(ARGN)
    foreach(entry IN LISTS ENTRIES)
      list(APPEND kept -Wl,-u,${entry})
    endforeach()
  endif()
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} -c
                          ${SOURCE_DIR}/tests/http_engine/engine_budget.c
                          -o ${WORK_DIR}/${build}-budget.o COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S ${WORK_DIR}/${build}-budget.o
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  foreach(what session engine)
    string(REGEX MATCH "[0-9a-f]+ ([0-9a-f]+) [BbCc] tarnvik_budget_${what}" ignored
           "${symbols}")
    math(EXPR bytes "0x${CMAKE_MATCH_1}")
    set(${build}_${what} ${bytes} PARENT_SCOPE)
  endforeach()
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} -c
                          ${SOURCE_DIR}/http_engine/http_engine.c -o ${WORK_DIR}/${build}.o
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} -mcpu=cortex-m3 -mthumb --specs=nano.specs
                          --specs=nosys.specs -nostartfiles -Wl,--gc-sections
                          -Wl,-e,tarnvik_http_push ${kept} ${WORK_DIR}/${build}.o
                          -o ${WORK_DIR}/${build}.elf
                  COMMAND_ERROR_IS_FATAL ANY)
  # The engine's own functions and constants, not the C library's.
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} --defined-only ${WORK_DIR}/${build}.o
                  OUTPUT_VARIABLE own COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S ${WORK_DIR}/${build}.elf
                  OUTPUT_VARIABLE linked COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[0-9a-f]+ [0-9a-f]+ [TtRr] [^\n]+" functions "${linked}")
  set(code 0)
  foreach(function IN LISTS functions)
    string(REGEX MATCH "^[0-9a-f]+ ([0-9a-f]+) [TtRr] (.+)$" ignored "${function}")
    math(EXPR bytes "0x${CMAKE_MATCH_1}")
    string(REGEX REPLACE "([][.+*?^$])" "\\\\\\1" pattern "${CMAKE_MATCH_2}")
    if(own MATCHES "[TtRr] ${pattern}\n")
      math(EXPR code "${code} + ${bytes}")
    endif()
  endforeach()
  set(${build}_code ${code} PARENT_SCOPE)
endfunction()

measure(default)
measure(feature -D${FEATURE}=1)
math(EXPR code "${feature_code} - ${default_code}")
math(EXPR session "${feature_session} - ${default_session}")
math(EXPR engine "${feature_engine} - ${default_engine}")
message("feature ${NAME}: +${code} bytes of code, +${session} bytes a session, +${engine} bytes "
        "the engine")
