# kiv_window_suite(<test name> SOURCES ... [LIBS ...] [COST n] [TIMEOUT s]
#                  [FILTER <gtest filter>] [DEFINITIONS ...] [DEPENDS ...])
# One whole-program suite of the real kiv-mail window: its GoogleTest
# sources join the one window-test binary (kiv_window_tests, after every
# suite's directory), and CTest runs that binary for this suite alone on its
# own virtual display and session bus (the screen is larger than the window
# so that it opens at its configured size), labelled `ui`. A suite's
# screenshots go to its own build directory (KIV_E2E_OUT "/<directory>").
#
# The suites are one binary because each file alone was mostly the same
# GoogleTest, JSON and HTTP templates compiled again: eleven files took
# about 209 s of CPU one by one and 34 s as one batch.
function(kiv_window_suite test_name)
  cmake_parse_arguments(ARG "" "COST;TIMEOUT;FILTER" "SOURCES;LIBS;DEFINITIONS;DEPENDS" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 20)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_FILTER)
    set(ARG_FILTER "${test_name}.*")
  endif()
  list(TRANSFORM ARG_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  set_property(GLOBAL APPEND PROPERTY KIV_WINDOW_SOURCES ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY KIV_WINDOW_LIBS ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY KIV_WINDOW_DEFINITIONS ${ARG_DEFINITIONS})
  set_property(GLOBAL APPEND PROPERTY KIV_WINDOW_DEPENDS ${ARG_DEPENDS})
  if(NOT KIV_LINK_TESTS)
    return()
  endif()
  add_test(NAME ${test_name}
    COMMAND xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp"
            dbus-run-session -- $<TARGET_FILE:kiv-window-tests> --gtest_filter=${ARG_FILTER})
  # COST starts a long suite early in a run without timings yet.
  set_tests_properties(${test_name} PROPERTIES LABELS ui COST ${ARG_COST} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "GTK_A11Y=none;NO_AT_BRIDGE=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# kiv_window_tests(): the window-test binary of every suite declared so far.
function(kiv_window_tests)
  get_property(sources GLOBAL PROPERTY KIV_WINDOW_SOURCES)
  get_property(libs GLOBAL PROPERTY KIV_WINDOW_LIBS)
  get_property(definitions GLOBAL PROPERTY KIV_WINDOW_DEFINITIONS)
  get_property(depends GLOBAL PROPERTY KIV_WINDOW_DEPENDS)
  list(REMOVE_DUPLICATES libs)
  list(REMOVE_DUPLICATES definitions)
  kiv_test_executable(kiv-window-tests ${sources})
  target_link_libraries(kiv-window-tests PRIVATE base e2e-support test-servers ${libs}
    GTest::gtest_main)
  target_compile_definitions(kiv-window-tests PRIVATE
    KIV_MAIL_BIN="$<TARGET_FILE:kiv-mail>"
    KIV_E2E_OUT="${CMAKE_CURRENT_BINARY_DIR}"
    ${definitions})
  add_dependencies(kiv-window-tests kiv-mail ${depends})
endfunction()
