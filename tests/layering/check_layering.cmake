# Fails when a source of one layer includes a project header it must not see. The layers read
# top-down: the driver includes the walk and the image writer; the walk and the image writer include
# only what every layer uses (common/) and the build record, the driver's plain record header that
# they are handed; the walk also includes the entry record that it fills. Those two edges to the
# record are the only ones that run up a layer, and the record includes nothing of the project but
# common/, so that no chain of includes leads from a lower layer through the record back to itself.
# tarnvik-inspect stands beside them and includes only its own headers, common/, and the walk's
# entry classifier, so that it reads a tree exactly as the walk does; tarnvik-stage, likewise,
# includes its own headers, common/ and the classifier, besides the rules it compiles in. Headers
# in <tarnvik/...> are public and open to all.
#
#   cmake -DSOURCE_DIR=<repository> -P tests/layering/check_layering.cmake

set(record "driver/file_system_build.hpp")
string(REPLACE "." "\\." record_pattern "${record}")

set(allowed_common "^common/")
set(allowed_record "^common/")
set(allowed_walk "^(walk/|common/|image/file_entry\\.hpp$|${record_pattern}$)")
set(allowed_image "^(image/|common/|${record_pattern}$)")
set(allowed_driver "^(driver/|walk/|image/|common/)")
set(allowed_inspect "^(inspect/|common/|walk/entry_classifier\\.hpp$|[^/]+$)")
set(allowed_stage "^(stage/|common/|walk/entry_classifier\\.hpp$|[^/]+\\.inc$)")

set(violations "")
foreach(layer common walk image driver inspect stage)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/src/${layer}/*.cpp" "${SOURCE_DIR}/src/${layer}/*.hpp")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
    set(rule "${layer}")
    if(shown STREQUAL "src/${record}")
      set(rule record)
    endif()
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      if(NOT header MATCHES "${allowed_${rule}}")
        string(APPEND violations "  ${shown} includes \"${header}\"\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "includes that run against the layers:\n${violations}")
endif()
message(STATUS "every include follows the layers")
