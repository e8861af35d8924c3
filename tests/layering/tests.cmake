# The include direction of the layers, checked over the sources, and the check held to a table of
# planted includes. Included from tests/CMakeLists.txt.
add_test(NAME Layering.EveryIncludeFollowsTheLayers
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_layering.cmake)
add_test(NAME Layering.TheCheckRefusesEveryOtherEdgeUp
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/layering-cases
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_layering_cases.cmake)
