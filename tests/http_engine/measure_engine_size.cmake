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
set(entries tarnvik_http_engine_init tarnvik_http_engine_set_routes tarnvik_http_session_begin
    tarnvik_http_session_end tarnvik_http_can_push tarnvik_http_push tarnvik_http_push_end
    tarnvik_http_timeout tarnvik_http_pull tarnvik_http_sent tarnvik_http_state
    tarnvik_http_closes tarnvik_http_progress tarnvik_http_outcome_of tarnvik_http_crc32)

# Measures the engine built with `definitions` (a list of -D flags) and the entry points `more`
# beside the default ones, into the variables PREFIX_session, _engine, _stream (0 without one),
# _text, _rodata and _library, its build in WORK_DIR/PREFIX.
function(measure prefix definitions more)
  set(dir ${WORK_DIR}/${prefix})
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} ${definitions} -c
                          ${SOURCE_DIR}/tests/http_engine/engine_budget.c -o ${dir}/budget.o
                  RESULT_VARIABLE budget_failed)
  if(budget_failed)
    message(FATAL_ERROR "the engine (${prefix}) passes its RAM budget on the Cortex-M3 "
                        "(see engine_budget.c)")
  endif()
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S ${dir}/budget.o
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  foreach(what session engine stream)
    set(${prefix}_${what} 0 PARENT_SCOPE)
    if(symbols MATCHES "[0-9a-f]+ ([0-9a-f]+) [BbCc] tarnvik_budget_${what}")
      math(EXPR bytes "0x${CMAKE_MATCH_1}")
      set(${prefix}_${what} ${bytes} PARENT_SCOPE)
    endif()
  endforeach()

  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} ${definitions} -c
                          ${SOURCE_DIR}/http_engine/http_engine.c -o ${dir}/http_engine.o
                  COMMAND_ERROR_IS_FATAL ANY)
  set(kept "")
  foreach(entry IN LISTS entries more)
    list(APPEND kept -Wl,-u,${entry})
  endforeach()
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} -mcpu=cortex-m3 -mthumb --specs=nano.specs
                          --specs=nosys.specs -nostartfiles -Wl,--gc-sections
                          -Wl,-e,tarnvik_http_push ${kept} ${dir}/http_engine.o
                          -o ${dir}/http_engine.elf
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S --size-sort ${dir}/http_engine.elf
                  OUTPUT_VARIABLE linked COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} --defined-only ${dir}/http_engine.o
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
  execute_process(COMMAND ${TOOL_arm_none_eabi_size} -A ${dir}/http_engine.elf
                  OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "\\.rodata +([0-9]+)" ignored "${sections}")
  if(CMAKE_MATCH_1)
    set(rodata ${CMAKE_MATCH_1})
  endif()
  set(${prefix}_text ${text} PARENT_SCOPE)
  set(${prefix}_rodata ${rodata} PARENT_SCOPE)
  set(${prefix}_library "${library}" PARENT_SCOPE)
endfunction()

measure(default "" "")
math(EXPR server_bytes "${default_engine} + 4 * ${default_session}")
message("http engine on the Cortex-M3 (-Os): a session ${default_session} B, the engine "
        "${default_engine} B, the engine with 4 sessions ${server_bytes} B; .text ${default_text} B, "
        ".rodata ${default_rodata} B (the C library's, not counted:${default_library})")

# What each feature adds, switched on alone, against the default build: its code (.text and
# .rodata), its bytes in a session and in the engine, and the storage it asks of the caller.
measure(events -DTARNVIK_HTTP_EVENTS=1
        "tarnvik_http_engine_set_streams;tarnvik_http_engine_send_event;tarnvik_http_engine_event_room;tarnvik_http_event_size;tarnvik_http_event_keepalive;tarnvik_http_event_state_of")
math(EXPR code "${events_text} + ${events_rodata} - ${default_text} - ${default_rodata}")
math(EXPR session "${events_session} - ${default_session}")
math(EXPR engine "${events_engine} - ${default_engine}")
message("feature events: +${code} bytes of code, +${session} bytes a session, +${engine} bytes the "
        "engine; ${events_stream} bytes a stream (its buffer of TARNVIK_HTTP_EVENT_BUFFER and "
        "its state), given by the caller")
