# The reader's code size on the Cortex-M3 at -Os: the .text of open, find and verify, and of the
# C library functions that they call (memchr, memcmp, and memset for zeroing small records).
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P this file
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/arm_toolchain.cmake)
if(DEVICE_TOOLS_MISSING)
  message(FATAL_ERROR "missing${DEVICE_TOOLS_MISSING}; on Debian install ${DEVICE_PACKAGES}")
endif()

file(MAKE_DIRECTORY ${WORK_DIR})
set(object ${WORK_DIR}/reader_code_size.o)
execute_process(COMMAND ${TOOL_arm_none_eabi_g__} ${DEVICE_CXX_FLAGS} -I${SOURCE_DIR}/include
                        -c ${CMAKE_CURRENT_LIST_DIR}/reader_code_size.cpp -o ${object}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${TOOL_arm_none_eabi_size} -A ${object}
                OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
set(reader_text 0)
string(REGEX MATCHALL "\n\\.text[^ ]* +[0-9]+" text_sections "${sections}")
foreach(section IN LISTS text_sections)
  string(REGEX MATCH "[0-9]+$" bytes "${section}")
  math(EXPR reader_text "${reader_text} + ${bytes}")
endforeach()

# Linked against newlib-nano with only the three functions kept, to count what they pull in.
set(elf ${WORK_DIR}/reader_code_size.elf)
execute_process(COMMAND ${TOOL_arm_none_eabi_gcc} -mcpu=cortex-m3 -mthumb ${object}
                        --specs=nano.specs -nostartfiles -Wl,--gc-sections -Wl,-e,ReaderOpen
                        -Wl,-u,ReaderFind -Wl,-u,ReaderVerify -o ${elf}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${TOOL_arm_none_eabi_nm} -S --size-sort ${elf}
                OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
set(library_text 0)
foreach(function memchr memcmp memset strlen)
  if(symbols MATCHES "[0-9a-f]+ ([0-9a-f]+) [Tt] ${function}\n")
    math(EXPR bytes "0x${CMAKE_MATCH_1}")
    math(EXPR library_text "${library_text} + ${bytes}")
    string(APPEND library_functions " ${function} ${bytes}")
  endif()
endforeach()
math(EXPR total "${reader_text} + ${library_text}")
message("reader .text on Cortex-M3 at -Os: ${reader_text} bytes for open + find + verify; "
        "${total} bytes with the C library functions they call (${library_functions} )")
