# The HTTP engine on the Cortex-M3 at -Os: engine_budget.c compiled against the library's defaults
# (a static assertion fails the build over the RAM budget), and the figures printed: the bytes of
# a session and of the engine, and the .text and .rodata of http_engine.c linked alone with
# --gc-sections from its entry points (the reader's lookup, inlined, counted in it). Then one line
# per feature switch, "feature NAME: +N bytes of code, +M bytes a session, +K bytes the engine",
# the engine built with that switch alone on against the default build.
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
measure_structs(default ${WORK_DIR}/budget.o)
set(session_bytes ${default_session_bytes})
set(engine_bytes ${default_engine_bytes})
math(EXPR server_bytes "${engine_bytes} + 4 * ${session_bytes}")

# The engine's code: http_engine.c (with `defines`, and the sources of `extra`) compiled and linked
# alone with --gc-sections from its entry points (and `more_entries`), its own .text and .rodata
# summed into `<prefix>_text` and `<prefix>_rodata`, the C library's functions it pulled in named
# in `<prefix>_library`.
function(measure_code prefix defines extra more_entries)
  set(objects "")
  foreach(source IN ITEMS ${SOURCE_DIR}/http_engine/http_engine.c ${extra})
    get_filename_component(name ${source} NAME_WE)
    set(object ${WORK_DIR}/${prefix}_${name}.o)
    execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} ${defines} -c ${source}
                            -o ${object}
                    COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND objects ${object})
  endforeach()
  set(entries tarnvik_http_engine_init tarnvik_http_engine_set_routes tarnvik_http_session_begin
      tarnvik_http_session_end tarnvik_http_can_push tarnvik_http_push tarnvik_http_push_end
      tarnvik_http_timeout tarnvik_http_pull tarnvik_http_sent tarnvik_http_state
      tarnvik_http_closes tarnvik_http_progress tarnvik_http_outcome_of tarnvik_http_crc32
      ${more_entries})
  set(kept "")
  foreach(entry IN LISTS entries)
    list(APPEND kept -Wl,-u,${entry})
  endforeach()
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} -mcpu=cortex-m3 -mthumb --specs=nano.specs
                          --specs=nosys.specs -nostartfiles -Wl,--gc-sections
                          -Wl,-e,tarnvik_http_push ${kept} ${objects}
                          -o ${WORK_DIR}/${prefix}.elf
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S --size-sort ${WORK_DIR}/${prefix}.elf
                  OUTPUT_VARIABLE linked COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} --defined-only ${objects}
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
  execute_process(COMMAND ${TOOL_arm_none_eabi_size} -A ${WORK_DIR}/${prefix}.elf
                  OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "\\.rodata +([0-9]+)" ignored "${sections}")
  if(CMAKE_MATCH_1)
    set(rodata ${CMAKE_MATCH_1})
  endif()
  set(${prefix}_text ${text} PARENT_SCOPE)
  set(${prefix}_rodata ${rodata} PARENT_SCOPE)
  set(${prefix}_library "${library}" PARENT_SCOPE)
endfunction()

# A session's and the engine's bytes with `defines`, from engine_budget.c's symbols (no budget is
# checked past the default build's).
function(measure_ram prefix defines)
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} ${defines} -c
                          ${SOURCE_DIR}/tests/http_engine/engine_budget.c
                          -o ${WORK_DIR}/${prefix}_budget.o
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(failed)
    # Over the default budget with the feature: its figures from a unit without the assertions.
    file(WRITE ${WORK_DIR}/${prefix}_ram.c "#include <tarnvik/http_engine.h>\n"
               "tarnvik_http_session tarnvik_budget_session;\n"
               "tarnvik_http_engine tarnvik_budget_engine;\n")
    execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} ${defines} -c
                            ${WORK_DIR}/${prefix}_ram.c -o ${WORK_DIR}/${prefix}_budget.o
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S ${WORK_DIR}/${prefix}_budget.o
                  OUTPUT_VARIABLE found COMMAND_ERROR_IS_FATAL ANY)
  foreach(what session engine stream)
    set(${prefix}_${what} 0 PARENT_SCOPE) # a stream's: 0 without the events
    if(found MATCHES "[0-9a-f]+ ([0-9a-f]+) [BbCc] tarnvik_budget_${what}")
      math(EXPR bytes "0x${CMAKE_MATCH_1}")
      set(${prefix}_${what} ${bytes} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

measure_code(default "" "" "")
message("http engine on the Cortex-M3 (-Os): a session ${session_bytes} B, the engine "
        "${engine_bytes} B, the engine with 4 sessions ${server_bytes} B; .text ${default_text} B, "
        ".rodata ${default_rodata} B (the C library's, not counted:${default_library})")

# What each feature adds, switched on alone, against the default build: its code (its helpers'
# sources counted in it), a session's bytes and the engine's.
set(guard_defines -DTARNVIK_HTTP_GUARD=1)
measure_code(guard "${guard_defines}" ${SOURCE_DIR}/http_engine/http_basic_auth.c
             "tarnvik_http_engine_set_guard;tarnvik_http_header;tarnvik_http_basic_check;tarnvik_http_basic_guard")
measure_code(guard_alone "${guard_defines}" "" "tarnvik_http_engine_set_guard;tarnvik_http_header")
measure_ram(guard "${guard_defines}")
math(EXPR guard_code "${guard_text} + ${guard_rodata} - ${default_text} - ${default_rodata}")
math(EXPR guard_basic "${guard_text} + ${guard_rodata} - ${guard_alone_text} - ${guard_alone_rodata}")
math(EXPR guard_session "${guard_session} - ${session_bytes}")
math(EXPR guard_engine "${guard_engine} - ${engine_bytes}")
message("feature guard: +${guard_code} bytes of code, +${guard_session} bytes a session, "
        "+${guard_engine} bytes the engine (the guard and the captured request headers, in "
        "TARNVIK_HTTP_CAPTURE_MAX bytes a session; ${guard_basic} bytes of the code are the Basic "
        "helper's)")

# What a feature adds, switched on alone (`defines`), its entry points `entries` kept.
function(report_feature feature defines entries)
  measure_code(${feature} "${defines}" "" "${entries}")
  measure_ram(${feature} "${defines}")
  math(EXPR code "${${feature}_text} + ${${feature}_rodata} - ${default_text} - ${default_rodata}")
  math(EXPR session "${${feature}_session} - ${session_bytes}")
  math(EXPR engine "${${feature}_engine} - ${engine_bytes}")
  message("feature ${feature}: +${code} bytes of code, +${session} bytes a session, "
          "+${engine} bytes the engine")
endfunction()

# The features that need no helper of their own.
report_feature(streamed-body -DTARNVIK_HTTP_STREAMED_BODY=1 tarnvik_http_streaming)
report_feature(fallback -DTARNVIK_HTTP_FALLBACK=1 tarnvik_http_engine_set_fallback)
report_feature(ranges -DTARNVIK_HTTP_RANGES=1 "")
report_feature(image-swap -DTARNVIK_HTTP_IMAGE_SWAP=1
               "tarnvik_http_engine_swap;tarnvik_http_session_image")

set(events_entries tarnvik_http_engine_set_streams tarnvik_http_engine_send_event
    tarnvik_http_engine_event_room tarnvik_http_event_size tarnvik_http_event_keepalive
    tarnvik_http_event_state_of)
report_feature(events -DTARNVIK_HTTP_EVENTS=1 "${events_entries}")
measure_ram(events_stream -DTARNVIK_HTTP_EVENTS=1)
message("feature events: ${events_stream_stream} bytes a stream (its buffer of "
        "TARNVIK_HTTP_EVENT_BUFFER and its state), given by the caller")
report_feature(file-tags -DTARNVIK_HTTP_FILE_TAGS=1
               "tarnvik_http_file_tags;tarnvik_http_engine_set_image;tarnvik_http_engine_set_cache_rules")
message("feature file-tags: and 4 bytes a file for the table of tags, given by the caller")
