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
# The bytes of a session and of the engine in budget.o (built with `definitions`), into
# <prefix>_session_bytes and <prefix>_engine_bytes.
function(measure_structs prefix object)
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S ${object}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  foreach(what session engine)
    string(REGEX MATCH "[0-9a-f]+ ([0-9a-f]+) [BbCc] tarnvik_budget_${what}" ignored "${symbols}")
    math(EXPR bytes "0x${CMAKE_MATCH_1}")
    set(${prefix}_${what}_bytes ${bytes} PARENT_SCOPE)
  endforeach()
endfunction()

set(entries tarnvik_http_engine_init tarnvik_http_engine_set_routes tarnvik_http_session_begin
    tarnvik_http_session_end tarnvik_http_can_push tarnvik_http_push tarnvik_http_push_end
    tarnvik_http_timeout tarnvik_http_pull tarnvik_http_sent tarnvik_http_state
    tarnvik_http_closes tarnvik_http_progress tarnvik_http_outcome_of tarnvik_http_crc32)

# http_engine.c compiled with the compile definitions `definitions` and linked alone from its
# entry points and `more_entries`: <prefix>_text and <prefix>_rodata, its own bytes, and
# <prefix>_library, the C library's functions it calls.
function(measure_code prefix definitions more_entries)
  set(object ${WORK_DIR}/http_engine${prefix}.o)
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} ${definitions} -c
                          ${SOURCE_DIR}/http_engine/http_engine.c -o ${object}
                  COMMAND_ERROR_IS_FATAL ANY)
  set(kept "")
  foreach(entry IN LISTS entries more_entries)
    list(APPEND kept -Wl,-u,${entry})
  endforeach()
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} -mcpu=cortex-m3 -mthumb --specs=nano.specs
                          --specs=nosys.specs -nostartfiles -Wl,--gc-sections
                          -Wl,-e,tarnvik_http_push ${kept} ${object}
                          -o ${WORK_DIR}/http_engine${prefix}.elf
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S --size-sort ${WORK_DIR}/http_engine${prefix}.elf
                  OUTPUT_VARIABLE linked COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} --defined-only ${object}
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
  execute_process(COMMAND ${TOOL_arm_none_eabi_size} -A ${WORK_DIR}/http_engine${prefix}.elf
                  OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "\\.rodata +([0-9]+)" ignored "${sections}")
  if(CMAKE_MATCH_1)
    set(rodata ${CMAKE_MATCH_1})
  endif()
  set(${prefix}_text ${text} PARENT_SCOPE)
  set(${prefix}_rodata ${rodata} PARENT_SCOPE)
  set(${prefix}_library "${library}" PARENT_SCOPE)
endfunction()

measure_structs(default ${WORK_DIR}/budget.o)
set(session_bytes ${default_session_bytes})
set(engine_bytes ${default_engine_bytes})
math(EXPR server_bytes "${engine_bytes} + 4 * ${session_bytes}")
measure_code(default "" "")
set(text ${default_text})
set(rodata ${default_rodata})
set(library "${default_library}")
message("http engine on the Cortex-M3 (-Os): a session ${session_bytes} B, the engine "
        "${engine_bytes} B, the engine with 4 sessions ${server_bytes} B; .text ${text} B, "
        ".rodata ${rodata} B (the C library's, not counted:${library})")

# What a feature adds, against the build above: its code (.text and .rodata), and its bytes in a
# session and in the engine. The budget above holds the default build only.
function(print_feature name definition more_entries extra)
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} ${definition} -c
                          ${SOURCE_DIR}/tests/http_engine/engine_budget.c
                          -o ${WORK_DIR}/budget-${name}.o
                  COMMAND_ERROR_IS_FATAL ANY)
  measure_structs(feature ${WORK_DIR}/budget-${name}.o)
  measure_code(${name} "${definition}" "${more_entries}")
  math(EXPR code "${${name}_text} + ${${name}_rodata} - ${default_text} - ${default_rodata}")
  math(EXPR session "${feature_session_bytes} - ${default_session_bytes}")
  math(EXPR engine "${feature_engine_bytes} - ${default_engine_bytes}")
  message("feature ${name}: +${code} bytes of code, +${session} bytes a session, +${engine} bytes "
          "the engine${extra}")
endfunction()
print_feature(file-tags -DTARNVIK_HTTP_FILE_TAGS=1
              "tarnvik_http_file_tags;tarnvik_http_engine_set_image;tarnvik_http_engine_set_cache_rules"
              ", and 4 bytes a file for the table of tags (the caller's)")
