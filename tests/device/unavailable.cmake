# Stands in for a device test that cannot run in this build: skipped (its output begins with
# "device test skipped: "), or failed when TARNVIK_REQUIRE_DEVICE_TESTS is set, as in CI.
#
#   cmake -DREASON=TEXT -P tests/device/unavailable.cmake
if(DEFINED ENV{TARNVIK_REQUIRE_DEVICE_TESTS})
  message(FATAL_ERROR "device test cannot run: ${REASON}")
endif()
message("device test skipped: ${REASON}")
