# The C reader's code size at -Os on the Cortex-M0, the Cortex-M3 and RV32 (rv32imc): the .text and
# .rodata of open (which verifies the whole image) + find, and of tarnvik_find_url, each linked
# alone with --gc-sections; the library functions that they call (newlib-nano's, picolibc's and
# libgcc's, which most firmware links anyway) are named with their sizes but not counted. Fails
# when open + find takes more than 1,024 bytes of .text on the Cortex-M3. Then the two image slots
# (slots/image_slots.c, every entry point kept), linked with one copy of the reader, whose
# functions are named beside the library's but not counted; and the update receiver
# (slots/update_receiver.c) beside both, with the RAM of its state and of the slots'.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P this file
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/arm_toolchain.cmake)
if(DEVICE_TOOLS_MISSING)
  message(FATAL_ERROR "missing${DEVICE_TOOLS_MISSING}; on Debian install ${DEVICE_PACKAGES}")
endif()
foreach(tool riscv64-unknown-elf-gcc riscv64-unknown-elf-nm riscv64-unknown-elf-size)
  string(MAKE_C_IDENTIFIER "${tool}" variable)
  find_program(TOOL_${variable} ${tool})
  if(NOT TOOL_${variable})
    message(FATAL_ERROR "missing ${tool}; on Debian install gcc-riscv64-unknown-elf "
                        "picolibc-riscv64-unknown-elf")
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK_DIR})
set(open_find_text_limit 1024)

# Sets <out>_text to the .text bytes of the reader's functions that a program made of <entry
# points> of <object> keeps, <out>_rodata to the program's .rodata (all of it the reader's: the
# library functions it calls hold none), and <out>_library to the library's functions, named with
# their sizes. Only what the entry points reach is kept (every function and datum has a section of
# its own).
function(measure out object core)
  set(elf ${object}-${out}.elf)
  list(POP_FRONT ARGN entry)
  set(kept "")
  foreach(function IN LISTS ARGN)
    list(APPEND kept -Wl,-u,${function})
  endforeach()
  execute_process(COMMAND ${cc_${core}} ${flags_${core}} ${object} ${measure_beside}
                          ${link_${core}} -nostartfiles
                          -Wl,--gc-sections -Wl,-e,${entry} ${kept} -o ${elf}
                  COMMAND_ERROR_IS_FATAL ANY)
  # The object's own functions, local ones too, against everything else in the program.
  execute_process(COMMAND ${nm_${core}} --defined-only ${object}
                  OUTPUT_VARIABLE own COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${nm_${core}} -S --size-sort ${elf}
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
  # Read-only data: .rodata and, on RV32, the small-data .srodata.
  execute_process(COMMAND ${size_${core}} -A ${elf} OUTPUT_VARIABLE sections
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "\n\\.s?rodata[^ ]* +[0-9]+" rodata_sections "${sections}")
  set(rodata 0)
  foreach(section IN LISTS rodata_sections)
    string(REGEX MATCH "([0-9]+)$" bytes "${section}")
    math(EXPR rodata "${rodata} + ${bytes}")
  endforeach()
  set(${out}_text ${reader} PARENT_SCOPE)
  set(${out}_rodata ${rodata} PARENT_SCOPE)
  set(${out}_library "${library}" PARENT_SCOPE)
endfunction()

foreach(core IN ITEMS cortex-m0 cortex-m3)
  set(cc_${core} ${TOOL_arm_none_eabi_gcc})
  set(nm_${core} ${TOOL_arm_none_eabi_nm})
  set(size_${core} ${TOOL_arm_none_eabi_size})
  set(flags_${core} -mcpu=${core} -mthumb)
  set(link_${core} --specs=nano.specs)
endforeach()
set(cc_rv32imc ${TOOL_riscv64_unknown_elf_gcc})
set(nm_rv32imc ${TOOL_riscv64_unknown_elf_nm})
set(size_rv32imc ${TOOL_riscv64_unknown_elf_size})
set(flags_rv32imc --specs=picolibc.specs -march=rv32imc -mabi=ilp32)
set(link_rv32imc -T ${CMAKE_CURRENT_LIST_DIR}/rv32_measure.ld)

set(table "| core | open + find .text | .rodata | tarnvik_find_url .text | .rodata |\n")
string(APPEND table "|---|---|---|---|---|\n")
foreach(core IN ITEMS cortex-m0 cortex-m3 rv32imc)
  set(object ${WORK_DIR}/reader_code_size-${core}.o)
  execute_process(COMMAND ${cc_${core}} ${flags_${core}} -std=c99 -Os -ffunction-sections
                          -fdata-sections -Wall -Wextra -Wpedantic -Werror -I${SOURCE_DIR}/include
                          -c ${CMAKE_CURRENT_LIST_DIR}/reader_code_size.c -o ${object}
                  COMMAND_ERROR_IS_FATAL ANY)
  measure(open_find ${object} ${core} reader_open reader_find)
  measure(find_url ${object} ${core} reader_find_url)
  message("reader on ${core} at -Os: open + find ${open_find_text} bytes of .text and "
          "${open_find_rodata} of .rodata, tarnvik_find_url ${find_url_text} and "
          "${find_url_rodata}; library functions they call:${open_find_library};"
          "${find_url_library}")
  string(APPEND table "| ${core} | ${open_find_text} | ${open_find_rodata} | ${find_url_text} | "
                      "${find_url_rodata} |\n")
  if(core STREQUAL "cortex-m3")
    set(open_find_m3 ${open_find_text})
  endif()
endforeach()
message("${table}")

# The slots module, against one copy of the reader defined in an object of its own.
set(slots_entry_points tarnvik_slots_start tarnvik_slots_image tarnvik_slots_active
    tarnvik_slots_seed tarnvik_slots_hold tarnvik_slots_release tarnvik_slots_begin
    tarnvik_slots_write tarnvik_slots_finish tarnvik_slots_abort tarnvik_slots_poll
    tarnvik_slots_status_text)
set(slots_table "| core | slots .text | .rodata |\n|---|---|---|\n")
foreach(core IN ITEMS cortex-m0 cortex-m3 rv32imc)
  foreach(unit slots reader)
    set(${unit}_object ${WORK_DIR}/${unit}-${core}.o)
  endforeach()
  set(compile ${cc_${core}} ${flags_${core}} -std=c99 -Os -ffunction-sections -fdata-sections -Wall
      -Wextra -Wpedantic -Werror -I${SOURCE_DIR}/include)
  execute_process(COMMAND ${compile} -DTARNVIK_ONE_COPY
                          -c ${SOURCE_DIR}/slots/image_slots.c -o ${slots_object}
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${compile} -c ${SOURCE_DIR}/tests/reader_one_copy/reader.c
                          -o ${reader_object}
                  COMMAND_ERROR_IS_FATAL ANY)
  set(measure_beside ${reader_object})
  measure(slots ${slots_object} ${core} ${slots_entry_points})
  unset(measure_beside)
  message("slots on ${core} at -Os: ${slots_text} bytes of .text and ${slots_rodata} of .rodata "
          "(with the reader's, which it calls); functions it calls elsewhere:${slots_library}")
  string(APPEND slots_table "| ${core} | ${slots_text} | ${slots_rodata} |\n")
endforeach()
message("${slots_table}")

# The update receiver, beside the slots module and the reader, and the RAM of its state and the
# slots' on each core: a 32-bit one's sizeof, as the linker gives it.
set(receiver_entry_points tarnvik_update_init tarnvik_update_begin tarnvik_update_piece
    tarnvik_update_end tarnvik_update_status tarnvik_update_text tarnvik_update_poll
    tarnvik_slots_http_status)
file(WRITE ${WORK_DIR}/receiver_ram.c "#include <tarnvik/update_receiver.h>\n"
           "tarnvik_update_receiver tarnvik_measured_receiver;\n"
           "tarnvik_slots tarnvik_measured_slots;\n")
set(receiver_table "| core | receiver .text | the program's .rodata | receiver RAM | slots RAM |\n")
string(APPEND receiver_table "|---|---|---|---|---|\n")
foreach(core IN ITEMS cortex-m0 cortex-m3 rv32imc)
  set(receiver_object ${WORK_DIR}/receiver-${core}.o)
  set(compile ${cc_${core}} ${flags_${core}} -std=c99 -Os -ffunction-sections -fdata-sections -Wall
      -Wextra -Wpedantic -Werror -I${SOURCE_DIR}/include)
  execute_process(COMMAND ${compile} -DTARNVIK_ONE_COPY
                          -c ${SOURCE_DIR}/slots/update_receiver.c -o ${receiver_object}
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${compile} -fno-common -c ${WORK_DIR}/receiver_ram.c
                          -o ${WORK_DIR}/receiver_ram-${core}.o
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${nm_${core}} -S ${WORK_DIR}/receiver_ram-${core}.o
                  OUTPUT_VARIABLE ram_symbols COMMAND_ERROR_IS_FATAL ANY)
  foreach(what receiver slots)
    string(REGEX MATCH "[0-9a-f]+ ([0-9a-f]+) [BbCc] tarnvik_measured_${what}" ignored
           "${ram_symbols}")
    math(EXPR ${what}_ram "0x${CMAKE_MATCH_1}")
  endforeach()
  set(measure_beside ${WORK_DIR}/slots-${core}.o ${WORK_DIR}/reader-${core}.o)
  measure(receiver ${receiver_object} ${core} ${receiver_entry_points})
  unset(measure_beside)
  message("update receiver on ${core} at -Os: ${receiver_text} bytes of .text (the program's "
          ".rodata ${receiver_rodata}), ${receiver_ram} bytes of RAM beside the slots' "
          "${slots_ram} and a page buffer; functions it calls elsewhere:${receiver_library}")
  string(APPEND receiver_table "| ${core} | ${receiver_text} | ${receiver_rodata} | "
                               "${receiver_ram} | ${slots_ram} |\n")
endforeach()
message("${receiver_table}")
if(open_find_m3 GREATER open_find_text_limit)
  message(FATAL_ERROR "open + find take ${open_find_m3} bytes of .text on the Cortex-M3, more "
                      "than the ${open_find_text_limit} allowed")
endif()
