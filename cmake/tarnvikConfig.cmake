# SPDX-License-Identifier: MIT
#
# The tarnvik package: tarnvik::tarnvik and tarnvik::inspect (the two tools, which run on the build
# host), tarnvik::format and tarnvik::reader (the public headers), and tarnvik_add_image().
include("${CMAKE_CURRENT_LIST_DIR}/tarnvikTargets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/TarnvikAddImage.cmake")
