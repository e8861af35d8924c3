# The one rule for a test, or a part of one, that cannot run on this machine (a tool, a package or a
# source tree is missing), for every CMake script of the tests; tests/support/requirements.py is
# the same rule for the Python ones. Each test belongs to a part (DEVICE, SERVE, BROWSER, MAN): when
# the environment sets TARNVIK_REQUIRE_<part>_TESTS to anything but the empty string, as .ci/run
# does, what cannot run is a failure. Otherwise
#   - a whole test prints one line "skipped: <reason>" and ends at once with status 0, which the
#     test's registration (tarnvik_test_may_skip in tests/CMakeLists.txt) counts as a skip;
#   - a part of a test prints "not run here: <reason>", and the rest of the test goes on.
# A test prints "skipped: " at the start of a line only as its last line: CTest counts a test whose
# output holds it as skipped even when it failed.
#
# Included by a test script:
#   include(<tests>/support/requirements.cmake)
#   tarnvik_skip_test(DEVICE "no arm-none-eabi-gcc")   # at the script's top level: it returns
#   tarnvik_skip_part(DEVICE "no qemu-system-riscv32")
# Run by a shell script, for a whole test (then exit 0 after it) or with -DSCOPE=part:
#   cmake -DPART=DEVICE -DREASON=TEXT [-DSCOPE=part] -P tests/support/requirements.cmake
cmake_minimum_required(VERSION 3.25)

# Whether TARNVIK_REQUIRE_<part>_TESTS asks for the part's tests to run.
function(tarnvik_tests_required requirement out)
  if("$ENV{TARNVIK_REQUIRE_${requirement}_TESTS}" STREQUAL "")
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Fails when the part is required, and otherwise prints what is left out.
function(tarnvik_cannot_run requirement extent reason)
  tarnvik_tests_required(${requirement} required)
  set(variable TARNVIK_REQUIRE_${requirement}_TESTS)
  if(required)
    message(FATAL_ERROR "cannot run: ${reason} (${variable} is set)")
  elseif(extent STREQUAL "part")
    message("not run here: ${reason} (set ${variable} to make this a failure)")
  else()
    message("skipped: ${reason} (set ${variable} to make this a failure)")
  endif()
endfunction()

# A macro, so that its return() ends the script that calls it.
macro(tarnvik_skip_test requirement reason)
  tarnvik_cannot_run(${requirement} test "${reason}")
  return()
endmacro()

function(tarnvik_skip_part requirement reason)
  tarnvik_cannot_run(${requirement} part "${reason}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED SCOPE)
    set(SCOPE test)
  endif()
  tarnvik_cannot_run("${PART}" "${SCOPE}" "${REASON}")
endif()
