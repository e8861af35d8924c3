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
# The engine built with `defines` (a feature's switch, or none): the bytes of a session and of the
# engine into `prefix`_session and _engine, its .text and .rodata into _text and _rodata, and the C
# library's functions it calls, not counted, into _library. `checked`: a build over the RAM
# budget fails with its message.
function(measure prefix checked)
  set(defines ${ARGN})
  set(work ${WORK_DIR}/${prefix})
  file(MAKE_DIRECTORY ${work})
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} ${defines} -c
                          ${SOURCE_DIR}/tests/http_engine/engine_budget.c -o ${work}/budget.o
                  RESULT_VARIABLE budget_failed)
  if(budget_failed AND checked)
    message(FATAL_ERROR "the engine passes its RAM budget on the Cortex-M3 (see engine_budget.c)")
  elseif(budget_failed)
    message(FATAL_ERROR "the engine with ${defines} does not compile on the Cortex-M3")
  endif()
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S ${work}/budget.o
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  foreach(what session engine)
    string(REGEX MATCH "[0-9a-f]+ ([0-9a-f]+) [BbCc] tarnvik_budget_${what}" ignored "${symbols}")
    math(EXPR bytes "0x${CMAKE_MATCH_1}")
    set(${prefix}_${what} ${bytes} PARENT_SCOPE)
  endforeach()

  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} ${defines} -c
                          ${SOURCE_DIR}/http_engine/http_engine.c -o ${work}/http_engine.o
                  COMMAND_ERROR_IS_FATAL ANY)
  set(kept "")
  foreach(entry IN LISTS entries)
    list(APPEND kept -Wl,-u,${entry})
  endforeach()
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} -mcpu=cortex-m3 -mthumb --specs=nano.specs
                          --specs=nosys.specs -nostartfiles -Wl,--gc-sections
                          -Wl,-e,tarnvik_http_push ${kept} ${work}/http_engine.o
                          -o ${work}/http_engine.elf
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S --size-sort ${work}/http_engine.elf
                  OUTPUT_VARIABLE linked COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} --defined-only ${work}/http_engine.o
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
  execute_process(COMMAND ${TOOL_arm_none_eabi_size} -A ${work}/http_engine.elf
                  OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "\\.rodata +([0-9]+)" ignored "${sections}")
  if(CMAKE_MATCH_1)
    set(rodata ${CMAKE_MATCH_1})
  endif()
  set(${prefix}_text ${text} PARENT_SCOPE)
  set(${prefix}_rodata ${rodata} PARENT_SCOPE)
  set(${prefix}_library "${library}" PARENT_SCOPE)
endfunction()

set(entries tarnvik_http_engine_init tarnvik_http_engine_set_routes tarnvik_http_session_begin
    tarnvik_http_session_end tarnvik_http_can_push tarnvik_http_push tarnvik_http_push_end
    tarnvik_http_timeout tarnvik_http_pull tarnvik_http_sent tarnvik_http_state
    tarnvik_http_closes tarnvik_http_progress tarnvik_http_outcome_of tarnvik_http_crc32)
measure(default TRUE)
math(EXPR server_bytes "${default_engine} + 4 * ${default_session}")
message("http engine on the Cortex-M3 (-Os): a session ${default_session} B, the engine "
        "${default_engine} B, the engine with 4 sessions ${server_bytes} B; .text ${default_text} B, "
        ".rodata ${default_rodata} B (the C library's, not counted:${default_library})")

# What each feature's switch adds to that build, its entry points kept (code: .text and .rodata).
foreach(feature_switch fallback:TARNVIK_HTTP_FALLBACK:tarnvik_http_engine_set_fallback
                       ranges:TARNVIK_HTTP_RANGES:)
  string(REPLACE ":" ";" parts "${feature_switch}")
  list(GET parts 0 feature)
  list(GET parts 1 switch)
  list(LENGTH parts count)
  set(default_entries ${entries})
  if(count GREATER 2)
    list(GET parts 2 extra)
    if(extra)
      list(APPEND entries ${extra})
    endif()
  endif()
  measure(${feature} FALSE -D${switch}=1)
  set(entries ${default_entries})
  math(EXPR code "${${feature}_text} + ${${feature}_rodata} - ${default_text} - ${default_rodata}")
  math(EXPR session "${${feature}_session} - ${default_session}")
  math(EXPR engine "${${feature}_engine} - ${default_engine}")
  message("feature ${feature}: +${code} bytes of code, +${session} bytes a session, "
          "+${engine} bytes the engine")
endforeach()
