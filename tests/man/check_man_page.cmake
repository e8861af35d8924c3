# Checks one installed manual page (plain or compressed with gzip), as a CTest:
#
#   cmake -DPAGE=<page> -DVERSION=<project version> [-DHELP_PROGRAM=<program>]
#         -P check_man_page.cmake
#
# - man renders it at 80 columns with every warning of groff on and prints no warning at all
#   (MANWIDTH=80 man --warnings -l PAGE 2>&1 >/dev/null prints nothing), and the page is not empty.
# - Its footer names the project's version, "tarnvik VERSION", as its .TH line must.
# - With HELP_PROGRAM: every entry of the Commands and Options sections that `HELP_PROGRAM --help`
#   prints (the text before its description, such as "verify IMAGE [DIR]" or "-h, --help") stands
#   on a line of the rendered page of its own, where the page's items stand, so that a command or
#   option added to the program cannot be left out of its page.
#
# Without man (Debian: man-db) the test is skipped, or fails where TARNVIK_REQUIRE_MAN_TESTS is set,
# as .ci/run sets it (tests/support/requirements.cmake).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/requirements.cmake)

if(NOT DEFINED PAGE)
  message(FATAL_ERROR "check_man_page.cmake: -DPAGE=<page> is required")
endif()
find_program(man_program man)
if(NOT man_program)
  tarnvik_skip_test(MAN "man is not installed (Debian: man-db), so ${PAGE} is not checked")
endif()

# The page as man renders it for a terminal of 80 columns, in plain ASCII (the C locale), so that
# an option's hyphens are the ASCII ones the program prints.
set(ENV{MANWIDTH} 80)
set(ENV{LC_ALL} C)
execute_process(COMMAND "${man_program}" --warnings -l "${PAGE}"
                OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "man --warnings -l ${PAGE} (status ${status}) warns:\n${warnings}")
endif()
if(NOT rendered MATCHES "[A-Za-z]")
  message(FATAL_ERROR "man -l ${PAGE} renders nothing")
endif()
string(STRIP "${rendered}" footer)
string(REGEX REPLACE "^.*\n" "" footer "${footer}")
if(NOT footer MATCHES "^tarnvik ${VERSION} ")
  message(FATAL_ERROR "${PAGE} is the page of '${footer}', not of tarnvik ${VERSION} (the version "
                      "of project() in CMakeLists.txt): change the version in its .TH line")
endif()

if(NOT DEFINED HELP_PROGRAM)
  return()
endif()
execute_process(COMMAND "${HELP_PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${HELP_PROGRAM} --help exits with status ${status}")
endif()

# The rendered page's lines without their indentation.
string(REPLACE ";" "\\;" rendered "${rendered}")
string(REPLACE "\n" ";" page_lines "${rendered}")
set(page_items "")
foreach(line IN LISTS page_lines)
  string(STRIP "${line}" line)
  list(APPEND page_items "${line}")
endforeach()

# The help's entries: in a section headed "Commands:" or "Options:", a line indented by two spaces
# holds the entry up to the first run of two spaces; a line indented further continues the
# description above it.
string(REPLACE ";" "\\;" help "${help}")
string(REPLACE "\n" ";" help_lines "${help}")
set(in_section FALSE)
set(entries "")
foreach(line IN LISTS help_lines)
  if(line MATCHES "^(Commands|Options):$")
    set(in_section TRUE)
  elseif(NOT line MATCHES "^  ")
    set(in_section FALSE)
  elseif(in_section AND line MATCHES "^  ([^ ]([^ ]| [^ ])*)")
    list(APPEND entries "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(entries STREQUAL "")
  message(FATAL_ERROR "${HELP_PROGRAM} --help lists no command and no option:\n${help}")
endif()

set(missing "")
foreach(entry IN LISTS entries)
  if(NOT entry IN_LIST page_items)
    string(APPEND missing "\n  ${entry}")
  endif()
endforeach()
if(NOT missing STREQUAL "")
  message(FATAL_ERROR "${PAGE} has no item for these entries of ${HELP_PROGRAM} --help:${missing}")
endif()
list(LENGTH entries count)
message("${PAGE}: no warning; all ${count} commands and options of --help are items of the page")
