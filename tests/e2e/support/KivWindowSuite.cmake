# kiv_window_suite(<test name> TARGET <binary> SOURCES ... [LIBS ...]
#                  [COST n] [TIMEOUT s] [DEFINITIONS ...])
# One whole-program suite of the real kiv-mail window: a GoogleTest binary
# that knows the program's path and the directory for its screenshots, run
# by CTest on its own virtual display and session bus (the screen is larger
# than the window so that it opens at its configured size), labelled `ui`.
function(kiv_window_suite test_name)
  cmake_parse_arguments(ARG "" "TARGET;COST;TIMEOUT" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 20)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  kiv_test_executable(${ARG_TARGET} ${ARG_SOURCES})
  target_link_libraries(${ARG_TARGET} PRIVATE base e2e-support test-servers ${ARG_LIBS}
    GTest::gtest_main)
  target_compile_definitions(${ARG_TARGET} PRIVATE
    KIV_MAIL_BIN="$<TARGET_FILE:kiv-mail>"
    KIV_E2E_OUT="${CMAKE_CURRENT_BINARY_DIR}"
    ${ARG_DEFINITIONS})
  add_dependencies(${ARG_TARGET} kiv-mail)
  if(NOT KIV_LINK_TESTS)
    return()
  endif()
  add_test(NAME ${test_name}
    COMMAND xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp"
            dbus-run-session -- $<TARGET_FILE:${ARG_TARGET}>)
  # COST starts a long suite early in a run without timings yet.
  set_tests_properties(${test_name} PROPERTIES LABELS ui COST ${ARG_COST} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "GTK_A11Y=none;NO_AT_BRIDGE=1;UBSAN_OPTIONS=print_stacktrace=1:suppressions=${CMAKE_SOURCE_DIR}/tests/e2e/support/ubsan.supp")
endfunction()
