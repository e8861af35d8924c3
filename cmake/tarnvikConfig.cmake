# SPDX-License-Identifier: MIT
#
# The tarnvik package: tarnvik::tarnvik, tarnvik::inspect and tarnvik::stage (the programs, which
# run on the build host; tarnvik::stage is the packing step of tarnvik_add_image()),
# tarnvik::format and tarnvik::reader (the public headers), tarnvik::http_engine (the HTTP engine's
# source, compiled into the firmware that links it), tarnvik::http_basic_auth (Basic credentials for
# the engine's guard, a source too) and tarnvik_add_image().
include("${CMAKE_CURRENT_LIST_DIR}/tarnvikTargets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/TarnvikAddImage.cmake")
