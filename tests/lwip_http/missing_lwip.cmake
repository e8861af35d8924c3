# Stands in for the lwIP port's tests when no lwIP source tree was given.
if(DEFINED ENV{TARNVIK_REQUIRE_DEVICE_TESTS})
  message(FATAL_ERROR "the lwIP port's tests cannot run: LWIP_DIR ('${LWIP_DIR}') holds no lwIP "
                      "source tree")
endif()
message("skipped: the lwIP port's tests need LWIP_DIR, an lwIP 2.1 source tree (scripts/setup all "
        "fetches one)")
