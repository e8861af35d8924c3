# The tests that must run alone, while ctest runs every other test in parallel (the test presets'
# execution.jobs). Read by ctest after the tests of GoogleTest's discovery are defined, so that it
# can name them too; a name that no longer exists is ignored, so keep the list in step with renames.
#
# Run.RefusesARealImageThatWouldEndAt2GiB packs a file of 2 GiB: the program reads it whole into
# memory and writes it out again, which with other tests beside it can exhaust the memory or the
# disk of a small CI machine.
set_tests_properties(Run.RefusesARealImageThatWouldEndAt2GiB PROPERTIES RUN_SERIAL TRUE)
