# Stands in for a serve test that cannot run in this build: skipped (its output begins with
# "skipped: "), or failed when TARNVIK_REQUIRE_SERVE_TESTS is set, as in CI.
#
#   cmake -DREASON=TEXT -P tests/serve/unavailable.cmake
if("$ENV{TARNVIK_REQUIRE_SERVE_TESTS}")
  message(FATAL_ERROR "${REASON}, but TARNVIK_REQUIRE_SERVE_TESTS is set")
endif()
message("skipped: ${REASON} (set TARNVIK_REQUIRE_SERVE_TESTS to make this a failure)")
