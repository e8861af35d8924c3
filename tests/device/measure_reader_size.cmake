# The C reader's code size at -Os on the Cortex-M3 and the Cortex-M0: the .text of open (which
# verifies the whole image) + find, of tarnvik_find_url, and of the library functions that they
# call (newlib-nano's and libgcc's, which most firmware links anyway).
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P this file
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/arm_toolchain.cmake)
if(DEVICE_TOOLS_MISSING)
  message(FATAL_ERROR "missing${DEVICE_TOOLS_MISSING}; on Debian install ${DEVICE_PACKAGES}")
endif()

file(MAKE_DIRECTORY ${WORK_DIR})

# Sets <out> to the bytes of the reader's functions that a program made of <entry points> of
# <object> keeps, and <out>_library to those of the C library's, named with their sizes. Only what
# the entry points reach is kept (--gc-sections; every function has a section of its own).
function(measure out object cpu)
  set(elf ${object}-${out}.elf)
  list(POP_FRONT ARGN entry)
  set(kept "")
  foreach(function IN LISTS ARGN)
    list(APPEND kept -Wl,-u,${function})
  endforeach()
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} -mcpu=${cpu} -mthumb ${object}
                          --specs=nano.specs -nostartfiles -Wl,--gc-sections -Wl,-e,${entry}
                          ${kept} -o ${elf}
                  COMMAND_ERROR_IS_FATAL ANY)
  # The object's own functions, local ones too, against everything else in the program.
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} --defined-only ${object}
                  OUTPUT_VARIABLE own COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S --size-sort ${elf}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[0-9a-f]+ [0-9a-f]+ [Tt] [^\n]+" functions "${symbols}")
  set(reader 0)
  set(library "")
  foreach(function IN LISTS functions)
    string(REGEX MATCH "^[0-9a-f]+ ([0-9a-f]+) [Tt] (.+)$" ignored "${function}")
    math(EXPR bytes "0x${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    string(REGEX REPLACE "([][.+*?^$])" "\\\\\\1" pattern "${name}")
    if(own MATCHES "[Tt] ${pattern}\n")
      math(EXPR reader "${reader} + ${bytes}")
    else()
      string(APPEND library " ${name} ${bytes}")
    endif()
  endforeach()
  set(${out} ${reader} PARENT_SCOPE)
  set(${out}_library "${library}" PARENT_SCOPE)
endfunction()

foreach(cpu IN ITEMS cortex-m3 cortex-m0)
  set(object ${WORK_DIR}/reader_code_size-${cpu}.o)
  execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} -mcpu=${cpu} -mthumb -std=c99 -Os
                          -ffunction-sections -fdata-sections -Wall -Wextra -Wpedantic -Werror
                          -I${SOURCE_DIR}/include -c ${CMAKE_CURRENT_LIST_DIR}/reader_code_size.c
                          -o ${object}
                  COMMAND_ERROR_IS_FATAL ANY)
  measure(open_find ${object} ${cpu} reader_open reader_find)
  measure(find_url ${object} ${cpu} reader_find_url)
  measure(all ${object} ${cpu} reader_open reader_find reader_find_url)
  message("reader .text on ${cpu} at -Os: open + find ${open_find} bytes, tarnvik_find_url "
          "${find_url} bytes, all three ${all} bytes; library functions they call:${all_library}")
endforeach()
