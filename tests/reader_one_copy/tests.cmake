# The one-copy form: a Cortex-M3 firmware calling the reader from three units holds it once.
# Included from tests/CMakeLists.txt.
add_test(NAME Device.OneCopyOfTheReaderHoweverManyUnitsCallIt
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/reader-one-copy
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_one_copy.cmake)
set_tests_properties(Device.OneCopyOfTheReaderHoweverManyUnitsCallIt PROPERTIES TIMEOUT 300)
tarnvik_test_may_skip(Device.OneCopyOfTheReaderHoweverManyUnitsCallIt)
