# Run by CTest as it starts, after every test program has listed its cases
# (the tests' CMakeLists sets QB_TEST_ENV, QB_TEST_SKIPPED,
# QB_TEST_SKIP_ALLOWED and QB_TEST_LISTS, the folder of the lists). Gives
# each case the sanitizers' options and the failure pattern of a skip under
# CI=true (tests/cistrict.cc prints it); a case on the allow-list runs with
# QB_TEST_SKIP_ALLOWED set, and its skip stays a skip.
file(GLOB _lists "${QB_TEST_LISTS}/*_tests.cmake")
foreach(_list ${_lists})
  file(READ "${_list}" _text)
  # Each case is added as add_test([=[<program>.<Suite>.<Case>]=] ...).
  string(REGEX MATCHALL "add_test\\(\\[=\\[[^]]+\\]=\\]" _adds "${_text}")
  foreach(_add ${_adds})
    string(REGEX REPLACE "^add_test\\(\\[=\\[(.*)\\]=\\]$" "\\1" _case "${_add}")
    set(_env "${QB_TEST_ENV}")
    list(FIND QB_TEST_SKIP_ALLOWED "${_case}" _allowed)
    if(NOT _allowed EQUAL -1)
      list(APPEND _env "QB_TEST_SKIP_ALLOWED=1")
    endif()
    set_tests_properties("${_case}" PROPERTIES ENVIRONMENT "${_env}"
                         FAIL_REGULAR_EXPRESSION "${QB_TEST_SKIPPED}")
  endforeach()
endforeach()
