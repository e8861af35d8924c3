# The README's requirements table and its apt-get line against the install lines of .ci/run. (The
# README's and docs' blocks themselves run in .ci/run's readme block: they build the tool afresh.)
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME Readme.RequirementsNameEveryPackageThatCiInstalls
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_requirements.py)
  set_tests_properties(Readme.RequirementsNameEveryPackageThatCiInstalls PROPERTIES TIMEOUT 60)
else()
  message(STATUS "Python 3 not found: the check of the README's requirements is not run")
endif()
