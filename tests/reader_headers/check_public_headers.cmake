# The public headers compile without a single warning, with the warnings a firmware or a tool
# project may build with made errors: the C headers as C99, C11, C++11 and C++17 in each of their
# forms, the C++ headers as C++14 and C++17, with gcc and clang on the host and with the
# cross compilers for the Cortex-M3 and for RV32 when they are installed.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P this file
#
# A cross compiler that is missing is named and left out, unless TARNVIK_REQUIRE_DEVICE_TESTS is
# set in the environment, when it fails the test (tests/support/requirements.cmake).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/requirements.cmake)

set(warnings -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wcast-align
    -Wcast-qual -Werror)
set(c_warnings ${warnings} -Wdeclaration-after-statement -Wswitch-default)
set(cxx_warnings ${warnings} -Wold-style-cast -Wzero-as-null-pointer-constant)
# Runs are kept as "<program>|<flags, comma separated>|<source>".
list(JOIN c_warnings "," c_warnings)
list(JOIN cxx_warnings "," cxx_warnings)
set(here ${CMAKE_CURRENT_LIST_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# Each compiler as: <name>|<C compiler>|<C++ compiler>|<target flags, comma separated>.
set(compilers "host gcc|gcc|g++|" "host clang|clang|clang++|"
    "Cortex-M3|arm-none-eabi-gcc|arm-none-eabi-g++|-mcpu=cortex-m3,-mthumb"
    "RV32|riscv64-unknown-elf-gcc|riscv64-unknown-elf-g++|--specs=picolibc.specs,-march=rv32imc,-mabi=ilp32")
set(checked 0)
set(missing "")
foreach(compiler IN LISTS compilers)
  string(REPLACE "|" ";" compiler "${compiler}")
  list(GET compiler 0 name)
  list(GET compiler 1 c_name)
  list(GET compiler 2 cxx_name)
  list(GET compiler 3 target)
  string(REPLACE "," ";" target "${target}")
  unset(c_compiler CACHE)
  unset(cxx_compiler CACHE)
  find_program(c_compiler ${c_name})
  find_program(cxx_compiler ${cxx_name})
  set(runs "")
  if(c_compiler)
    foreach(standard c99 c11)
      foreach(form "" -DTARNVIK_ONE_COPY -DTARNVIK_IMPLEMENTATION)
        list(APPEND runs "${c_compiler}|-x,c,-std=${standard},${form},${c_warnings}|every_header.c")
      endforeach()
    endforeach()
  else()
    string(APPEND missing " ${c_name}")
  endif()
  # A cross C++ compiler without its C++ library (the RV32 one has none in Debian) still compiles
  # the C headers as C++: they need only the C headers, which the C library brings.
  if(cxx_compiler)
    foreach(standard c++11 c++17)
      foreach(form "" -DTARNVIK_ONE_COPY -DTARNVIK_IMPLEMENTATION)
        list(APPEND runs
             "${cxx_compiler}|-x,c++,-std=${standard},${form},${cxx_warnings}|every_header.c")
      endforeach()
    endforeach()
    execute_process(COMMAND ${cxx_compiler} ${target} -I${SOURCE_DIR}/include -x c++ -E -
                    INPUT_FILE ${here}/every_header.cpp OUTPUT_QUIET ERROR_QUIET
                    RESULT_VARIABLE no_library)
    if(no_library EQUAL 0)
      foreach(standard c++14 c++17)
        list(APPEND runs "${cxx_compiler}|-std=${standard},${cxx_warnings}|every_header.cpp")
      endforeach()
    elseif(name MATCHES "^host|Cortex")
      string(APPEND missing " the C++ library of ${cxx_name}")
    endif()
  else()
    string(APPEND missing " ${cxx_name}")
  endif()
  foreach(run IN LISTS runs)
    string(REPLACE "|" ";" run "${run}")
    list(GET run 0 program)
    list(GET run 1 flags)
    list(GET run 2 source)
    string(REPLACE "," ";" flags "${flags}")
    list(REMOVE_ITEM flags "")
    execute_process(COMMAND ${program} ${target} ${flags} -I${SOURCE_DIR}/include -c
                            ${here}/${source} -o ${WORK_DIR}/every_header.o
                    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT output STREQUAL "")
      list(JOIN flags " " shown)
      message(FATAL_ERROR "${name}: ${program} ${shown} ${source} is not clean (${status}):\n"
                          "${output}")
    endif()
    math(EXPR checked "${checked} + 1")
  endforeach()
endforeach()
if(NOT missing STREQUAL "")
  tarnvik_skip_part(DEVICE "the public headers under the cross compilers: missing${missing}")
endif()
message("the public headers compile cleanly in ${checked} builds")
file(REMOVE_RECURSE ${WORK_DIR})
