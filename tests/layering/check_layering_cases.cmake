# The layering check itself, on small made-up trees: each case plants one include and says whether
# the check must pass it. The record may be included by the walk and the image writer and by no one
# else below the driver, and itself include nothing of theirs.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> \
#         -P tests/layering/check_layering_cases.cmake

# Each case: name|source that includes|header it includes|pass or fail.
set(cases
  "the walk includes the record|walk/directory_walk.cpp|driver/file_system_build.hpp|pass"
  "the image writer includes the record|image/image_writer.hpp|driver/file_system_build.hpp|pass"
  "the walk includes the entry record|walk/directory_walk.cpp|image/file_entry.hpp|pass"
  "the record includes common/|driver/file_system_build.hpp|common/assertion.hpp|pass"
  "the record includes the entry record|driver/file_system_build.hpp|image/file_entry.hpp|fail"
  "the record includes the walk|driver/file_system_build.hpp|walk/directory_walk.hpp|fail"
  "the walk includes another driver header|walk/directory_walk.cpp|driver/run_steps.hpp|fail"
  "the image writer includes another driver header|image/image_writer.cpp|driver/run_steps.hpp|fail"
  "the image writer includes the walk|image/image_writer.cpp|walk/directory_walk.hpp|fail"
  "common/ includes the record|common/console.cpp|driver/file_system_build.hpp|fail"
  "tarnvik-inspect includes the record|inspect/tree_match.cpp|driver/file_system_build.hpp|fail"
  "tarnvik-stage includes the image writer|stage/staging.cpp|image/byte_order.hpp|fail")

set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 source)
  list(GET fields 2 header)
  list(GET fields 3 expected)
  math(EXPR index "${index} + 1")
  set(tree "${WORK_DIR}/case-${index}")
  file(REMOVE_RECURSE "${tree}")
  file(WRITE "${tree}/src/${source}" "#include \"${header}\"\n#include <tarnvik/image_layout.h>\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree}
                          -P ${CMAKE_CURRENT_LIST_DIR}/check_layering.cmake
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    set(outcome pass)
  else()
    set(outcome fail)
  endif()
  if(NOT outcome STREQUAL expected)
    string(APPEND failures "  ${name}: the check should ${expected}, it did ${outcome}\n${output}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "the layering check judged these cases wrongly:\n${failures}")
endif()
message(STATUS "the layering check judged every case rightly")
