# A firmware that calls the reader and the URL lookup from three units holds the reader's code
# once: built for the Cortex-M3 at -Os with --gc-sections, the .text of the reader's functions is
# the same as when one unit calls them. Built the default way instead (every function static
# inline), each unit has a copy of its own, which the check also shows, so that it is known to see
# the difference.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P this file
#
# Without the ARM toolchain it is skipped, unless TARNVIK_REQUIRE_DEVICE_TESTS is set in the
# environment (tests/support/requirements.cmake).
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../support/requirements.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../device/arm_toolchain.cmake)
if(DEVICE_TOOLS_MISSING)
  tarnvik_skip_test(DEVICE "${DEVICE_TOOLS_REASON}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(here ${CMAKE_CURRENT_LIST_DIR})
set(flags -mcpu=cortex-m3 -mthumb -std=c99 -Os -ffunction-sections -fdata-sections -Wall -Wextra
    -Wpedantic -Werror -I${SOURCE_DIR}/include)

# Sets <out> to the .text bytes of the functions named tarnvik_* in a program of the callers given
# (caller.c compiled as each, and reader.c in the one-copy form).
function(reader_text out form)
  set(objects "")
  set(kept "")
  set(units ${ARGN})
  if(form STREQUAL "one-copy")
    list(APPEND units reader)
    set(definition -DTARNVIK_ONE_COPY)
  else()
    set(definition "")
  endif()
  foreach(unit IN LISTS units)
    set(object ${WORK_DIR}/${out}-${unit}.o)
    if(unit STREQUAL "reader")
      set(source ${here}/reader.c)
    else()
      set(source ${here}/caller.c -DCALLER=${unit})
    endif()
    execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} ${flags} ${definition} -c ${source}
                            -o ${object}
                    COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND objects ${object})
    if(NOT unit STREQUAL "reader")
      list(APPEND kept -Wl,-u,${unit})
    endif()
  endforeach()
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} -mcpu=cortex-m3 -mthumb ${objects}
                          --specs=nano.specs -nostartfiles -Wl,--gc-sections -Wl,-e,caller_first
                          ${kept} -o ${WORK_DIR}/${out}.elf
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S ${WORK_DIR}/${out}.elf
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[0-9a-f]+ [0-9a-f]+ [Tt] tarnvik_[^\n]+" functions "${symbols}")
  set(bytes 0)
  foreach(function IN LISTS functions)
    string(REGEX MATCH "^[0-9a-f]+ ([0-9a-f]+) [Tt] " ignored "${function}")
    math(EXPR bytes "${bytes} + 0x${CMAKE_MATCH_1}")
  endforeach()
  set(${out} ${bytes} PARENT_SCOPE)
endfunction()

reader_text(one_unit one-copy caller_first)
reader_text(three_units one-copy caller_first caller_second caller_third)
reader_text(inline_one_unit static-inline caller_first)
reader_text(inline_three_units static-inline caller_first caller_second caller_third)
message("reader .text on the Cortex-M3, one copy: ${one_unit} bytes called from one unit, "
        "${three_units} from three; static inline: ${inline_one_unit} and ${inline_three_units}")
if(one_unit EQUAL 0 OR NOT three_units EQUAL one_unit)
  message(FATAL_ERROR "with TARNVIK_ONE_COPY the reader takes ${three_units} bytes called from "
                      "three units, ${one_unit} from one: it is not one copy")
endif()
if(NOT inline_three_units GREATER inline_one_unit)
  message(FATAL_ERROR "static inline, three units take ${inline_three_units} bytes and one "
                      "${inline_one_unit}: the check would not see a second copy")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
