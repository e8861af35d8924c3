# The README's requirements table and its apt-get line against the install lines of .ci/run, and
# the relative links of README.md and docs/. (The blocks of those pages run in .ci/run's readme
# block, tests/readme/run_readme_blocks.py, which builds the tool afresh in a copy of the tree.)
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME Readme.RequirementsNameEveryPackageThatCiInstalls
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_requirements.py)
  add_test(NAME Readme.EveryRelativeLinkLeadsToAFileAndHeading
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_links.py)
  set_tests_properties(Readme.RequirementsNameEveryPackageThatCiInstalls
                       Readme.EveryRelativeLinkLeadsToAFileAndHeading PROPERTIES TIMEOUT 60)
else()
  message(STATUS "Python 3 not found: the checks of the README's requirements and links are not run")
endif()
