# The bash completions of packaging/bash-completion, run by bash against the programs of this build
# (completion_test.sh). Included from tests/CMakeLists.txt.
find_program(TARNVIK_BASH bash REQUIRED)
add_test(NAME Completion.OffersTheCommandsOptionsFoldersAndFilesOfEachWord
         COMMAND ${TARNVIK_BASH} ${CMAKE_CURRENT_LIST_DIR}/completion_test.sh
                 ${PROJECT_SOURCE_DIR}/packaging/bash-completion $<TARGET_FILE_DIR:tarnvik>)
set_tests_properties(Completion.OffersTheCommandsOptionsFoldersAndFilesOfEachWord PROPERTIES
                     TIMEOUT 60)
