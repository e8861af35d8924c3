# The HTTP engine on the Cortex-M3 at -Os: engine_budget.c compiled against the library's defaults
# (a static assertion fails the build over the RAM budget), and the figures printed: the bytes of
# a session and of the engine, and the .text and .rodata of http_engine.c linked alone with
# --gc-sections from its entry points (the reader's lookup, inlined, counted in it).
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P this file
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
set(flags -mcpu=cortex-m3 -mthumb -Os -std=c99 -ffunction-sections -fdata-sections -Wall -Wextra
    -Wpedantic -Werror -I${SOURCE_DIR}/include)
execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} -c
                        ${SOURCE_DIR}/tests/http_engine/engine_budget.c -o ${WORK_DIR}/budget.o
                RESULT_VARIABLE budget_failed)
if(budget_failed)
  message(FATAL_ERROR "the engine passes its RAM budget on the Cortex-M3 (see engine_budget.c)")
endif()
execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S ${WORK_DIR}/budget.o
                OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
foreach(what session engine)
  string(REGEX MATCH "[0-9a-f]+ ([0-9a-f]+) [BbCc] tarnvik_budget_${what}" ignored "${symbols}")
  math(EXPR ${what}_bytes "0x${CMAKE_MATCH_1}")
endforeach()
math(EXPR server_bytes "${engine_bytes} + 4 * ${session_bytes}")

execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} -c
                        ${SOURCE_DIR}/http_engine/http_engine.c -o ${WORK_DIR}/http_engine.o
                COMMAND_ERROR_IS_FATAL ANY)
set(entries tarnvik_http_engine_init tarnvik_http_engine_set_routes tarnvik_http_session_begin
    tarnvik_http_session_end tarnvik_http_can_push tarnvik_http_push tarnvik_http_push_end
    tarnvik_http_timeout tarnvik_http_pull tarnvik_http_sent tarnvik_http_state
    tarnvik_http_closes tarnvik_http_progress tarnvik_http_outcome_of tarnvik_http_crc32)
set(kept "")
foreach(entry IN LISTS entries)
  list(APPEND kept -Wl,-u,${entry})
endforeach()
execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} -mcpu=cortex-m3 -mthumb --specs=nano.specs
                        --specs=nosys.specs -nostartfiles -Wl,--gc-sections
                        -Wl,-e,tarnvik_http_push ${kept} ${WORK_DIR}/http_engine.o
                        -o ${WORK_DIR}/http_engine.elf
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S --size-sort ${WORK_DIR}/http_engine.elf
                OUTPUT_VARIABLE linked COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${TOOL_arm_none_eabi_nm} --defined-only ${WORK_DIR}/http_engine.o
                OUTPUT_VARIABLE own COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[0-9a-f]+ [0-9a-f]+ [TtRr] [^\n]+" functions "${linked}")
set(text 0)
set(rodata 0)
set(library "")
foreach(function IN LISTS functions)
  string(REGEX MATCH "^[0-9a-f]+ ([0-9a-f]+) ([TtRr]) (.+)$" ignored "${function}")
  math(EXPR bytes "0x${CMAKE_MATCH_1}")
  set(kind "${CMAKE_MATCH_2}")
  set(name "${CMAKE_MATCH_3}")
  string(REGEX REPLACE "([][.+*?^$])" "\\\\\\1" pattern "${name}")
  if(NOT own MATCHES "[TtRr] ${pattern}\n")
    string(APPEND library " ${name} ${bytes}")
  elseif(kind MATCHES "[Tt]")
    math(EXPR text "${text} + ${bytes}")
  else()
    math(EXPR rodata "${rodata} + ${bytes}")
  endif()
endforeach()
execute_process(COMMAND ${TOOL_arm_none_eabi_size} -A ${WORK_DIR}/http_engine.elf
                OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "\\.rodata +([0-9]+)" ignored "${sections}")
if(CMAKE_MATCH_1)
  set(rodata ${CMAKE_MATCH_1})
endif()
message("http engine on the Cortex-M3 (-Os): a session ${session_bytes} B, the engine "
        "${engine_bytes} B, the engine with 4 sessions ${server_bytes} B; .text ${text} B, "
        ".rodata ${rodata} B (the C library's, not counted:${library})")
