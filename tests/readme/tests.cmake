# The README's requirements table against scripts/setup and .ci/run, the relative links of
# README.md and docs/, and the prototypes of docs/reader.md against the headers' functions. (The
# blocks of those pages run in .ci/run's readme block, tests/readme/run_readme_blocks.py, which
# builds the tool afresh in a copy of the tree.)
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME Readme.RequirementsTableIsWhatSetupAndCiInstall
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_requirements.py)
  add_test(NAME Readme.EveryRelativeLinkLeadsToAFileAndHeading
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_links.py)
  add_test(NAME Readme.ReaderPageGivesThePrototypeOfEveryPublicFunction
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_reader_prototypes.py)
  set_tests_properties(Readme.RequirementsTableIsWhatSetupAndCiInstall
                       Readme.EveryRelativeLinkLeadsToAFileAndHeading
                       Readme.ReaderPageGivesThePrototypeOfEveryPublicFunction PROPERTIES TIMEOUT 60)
else()
  message(STATUS "Python 3 not found: the checks of the README's requirements, the links and the "
                 "prototypes are not run")
endif()
