# Helpers that every library, program and test binary of the project uses.

set(KIV_WARNINGS -Wall -Wextra -Werror)

# How much debug information the objects carry, whatever the build type says:
# `full` (the build type's own), `lines` (file and line only: enough for the
# sanitizers' and the fuzzer's reports and for backtraces) or `none`. CI
# reads no more than lines, and debug information is much of the compile time
# of this template-heavy code.
set(KIV_DEBUG_INFO full CACHE STRING "Debug information: full, lines or none")
set_property(CACHE KIV_DEBUG_INFO PROPERTY STRINGS full lines none)
if(KIV_DEBUG_INFO STREQUAL "lines")
  # The last -g option counts, so this overrides the build type's -g.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g1)
  endif()
elseif(KIV_DEBUG_INFO STREQUAL "none")
  add_compile_options(-g0)
elseif(NOT KIV_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "KIV_DEBUG_INFO must be full, lines or none, not ${KIV_DEBUG_INFO}")
endif()

# Test binaries and the tools only tests start are built, and registered
# with CTest, only in the trees that run them. With this off (the optimised
# tree, which runs no tests) they are left out of `all`: their warnings are
# held with -Werror where they are built, in the sanitizer tree, and the
# optimised tree compiles what ships, kiv-invoke and the benchmarks.
option(KIV_LINK_TESTS "Build the test binaries and register them with CTest" ON)

# Of UndefinedBehaviorSanitizer, the checks made at every pointer use (null,
# alignment, pointer overflow) are left out: together they were about a
# third of the tree's compile time at -O0 and slow every test, while
# AddressSanitizer already reports a null or wild access where it happens,
# and a misaligned one is harmless on this hardware. The fuzz tree keeps
# them.
if(KIV_SANITIZE)
  set(KIV_SANITIZE_FLAGS -fsanitize=address,undefined
                         -fno-sanitize=null,alignment,pointer-overflow -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  add_compile_options(${KIV_SANITIZE_FLAGS})
  add_link_options(${KIV_SANITIZE_FLAGS})
endif()

# The fuzz tree is built with clang (libFuzzer). clang 16 handles what
# libstdc++ 12's <expected> needs but does not yet announce the concepts
# level it checks for, so the macro is raised for this tree alone. Warnings
# stay on but do not fail here: the gcc trees hold -Werror.
set(KIV_FUZZ_SECONDS 10 CACHE STRING "How long each fuzz target runs in the fuzz tree")
if(KIV_FUZZ)
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
                      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(KIV_WARNINGS -Wall -Wextra)
endif()

# `make test` builds no optimised tree (CI's time on two cores); the
# sanitizer tree holds -Werror on the same code at -O0. What only the
# optimiser finds (flow-sensitive diagnostics, GCC 12's false positives
# among them) therefore stays a warning in an optimised tree, so that
# `make run` never fails on what CI could not have seen.
if(NOT KIV_SANITIZE AND NOT KIV_FUZZ)
  foreach(diagnostic IN ITEMS maybe-uninitialized uninitialized array-bounds stringop-overflow
                              stringop-overread stringop-truncation mismatched-new-delete
                              mismatched-dealloc free-nonheap-object use-after-free
                              dangling-pointer restrict format-overflow format-truncation
                              nonnull clobbered aggressive-loop-optimizations return-local-addr)
    list(APPEND KIV_WARNINGS -Wno-error=${diagnostic})
  endforeach()
endif()

# Each target's sources are compiled in unity batches: most of the compile
# time is the same third-party templates (JSON, Asio, GoogleTest) instantiated
# and generated again in every file, and a batch does that once. A file's
# batch is fixed by a hash of its path, and a target has a power of two of
# batches, at most KIV_UNITY_BATCH files each on average: a file sits beside
# the same files in every tree of one batch size, and a target that grows
# only splits batches,
# so files that were apart stay apart and only a new file meets new
# neighbours. Names at file scope of a .cpp (anonymous namespace, static)
# must therefore differ from those of the other files of its target.
# The optimised tree takes batches of 16 and the sanitizer and fuzz trees
# of 32 (each measured to save compile time; the larger the batch, the more
# g++ 12 inlines across files at -O2, where it reports Asio's coroutine
# frames as freed by a mismatched delete, hence the pragma in files with
# coroutines). Since a target's batch count is a power of two and a file's
# batch its hash modulo that count, each batch of 32 is exactly two batches
# of 16: a name clash of the optimised tree's batches shows in the
# sanitizer tree too.
if(KIV_SANITIZE OR KIV_FUZZ)
  set(kiv_unity_batch_default 32)
else()
  set(kiv_unity_batch_default 16)
endif()
option(KIV_UNITY "Compile each target's sources in unity batches" ON)
set(KIV_UNITY_BATCH ${kiv_unity_batch_default} CACHE STRING
    "Files per unity batch, on average at most (a power of two)")

function(kiv_unity target)
  if(NOT KIV_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(own)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE
               OUTPUT_VARIABLE path)
    # Generated sources (asset tables, texts) stay on their own.
    string(FIND "${path}" "${CMAKE_BINARY_DIR}/" generated)
    if(path MATCHES "\\.cpp$" AND NOT generated EQUAL 0)
      list(APPEND own "${path}")
    endif()
  endforeach()
  list(LENGTH own count)
  if(count LESS 2)
    return()
  endif()
  set(batches 1)
  math(EXPR capacity "${KIV_UNITY_BATCH}")
  while(count GREATER capacity)
    math(EXPR batches "${batches} * 2")
    math(EXPR capacity "${batches} * ${KIV_UNITY_BATCH}")
  endwhile()
  foreach(path IN LISTS own)
    file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${path}")
    string(MD5 digest "${relative}")
    string(SUBSTRING "${digest}" 0 6 digest)
    math(EXPR batch "0x${digest} % ${batches}")
    set_source_files_properties("${path}" PROPERTIES UNITY_GROUP "batch${batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # In a batch every .cpp counts as a header, for which GCC 12 flags types of
  # internal linkage inside other types, its own coroutine frames included.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# kiv_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [PCH ...])
# A static library named after its directory, with include paths rooted at
# lib/ and at the repository root.
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;PCH" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/lib" "${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  kiv_unity(${name})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  set_property(GLOBAL APPEND PROPERTY KIV_OWN_LIBRARIES ${name})
endfunction()

# kiv_program(<name> SOURCES ... LIBS ...)
function(kiv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/lib" "${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  kiv_unity(${name})
endfunction()

# kiv_test_tool(<name> SOURCES ... LIBS ...)
# A program that only tests start (fakes, fixtures' writers, launchers):
# built where tests are (KIV_LINK_TESTS), elsewhere only when asked for.
function(kiv_test_tool name)
  kiv_program(${name} ${ARGN})
  if(NOT KIV_LINK_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# kiv_test_executable(<name> <sources>...)
# A test program of the tree: an executable where tests are linked
# (KIV_LINK_TESTS), elsewhere an object library of the same sources that
# `all` leaves out (it can still be built by name, to see its warnings at
# -O2). Callers register CTest tests only when KIV_LINK_TESTS is on.
function(kiv_test_executable name)
  if(KIV_LINK_TESTS)
    add_executable(${name} ${ARGN})
  else()
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARGN})
  endif()
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/lib" "${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  kiv_unity(${name})
endfunction()

# kiv_test(<name> SOURCES ... LIBS ... [PCH ...])
# One GoogleTest binary. Test suites whose name ends in "Integration" start
# real servers and get the label `integration`; suites ending in "Ui" drive a
# browser or a window and get `ui`; the rest are `unit`.
function(kiv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PCH" ${ARGN})
  kiv_test_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  target_compile_definitions(${name} PRIVATE
    KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KIV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    KIV_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared")
  if(NOT KIV_LINK_TESTS)
    return()
  endif()
  # Integration suites start real servers once per suite (SetUpTestSuite),
  # so each suite is one CTest test rather than one process per test.
  kiv_discover_suites(${name} FILTER "*Integration.*" LABEL integration)
  gtest_discover_tests(${name}
    TEST_FILTER "*Ui.*"
    PROPERTIES LABELS ui
    DISCOVERY_TIMEOUT 60)
  # Unit suites run one process each too: most unit tests take a few
  # milliseconds, and starting a sanitizer binary once per test cost more
  # than the tests themselves.
  kiv_discover_suites(${name} FILTER "-*Integration.*:*Ui.*" LABEL unit)
endfunction()

# kiv_discover_suites(<test binary> FILTER <gtest filter> LABEL <label>)
# After each build, registers one CTest test per GoogleTest suite of the
# binary that matches FILTER, named after the suite.
set(KIV_SUITE_DISCOVERY_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/KivSuiteDiscovery.cmake")
function(kiv_discover_suites name)
  cmake_parse_arguments(ARG "" "FILTER;LABEL" "" ${ARGN})
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_${ARG_LABEL}_suites.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
            -D "TEST_EXECUTABLE=$<TARGET_FILE:${name}>"
            -D "TEST_FILTER=${ARG_FILTER}"
            -D "TEST_LABEL=${ARG_LABEL}"
            -D "TEST_PREFIX="
            -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "CTEST_FILE=${ctest_file}"
            -P "${KIV_SUITE_DISCOVERY_SCRIPT}"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_${ARG_LABEL}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${name}_${ARG_LABEL}_NOT_BUILT ${name}_${ARG_LABEL}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# kiv_node_test(<name> DIR <npm project dir> SCRIPT <file> [LABEL ui|unit|integration])
# Runs a `node --test` file through CTest so CI reads its result.
function(kiv_node_test name)
  cmake_parse_arguments(ARG "" "DIR;SCRIPT;LABEL" "ENV" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_test(NAME ${name} COMMAND node --test ${ARG_SCRIPT} WORKING_DIRECTORY ${ARG_DIR})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL}
    ENVIRONMENT "KIV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KIV_BINARY_DIR=${CMAKE_BINARY_DIR};${ARG_ENV}")
endfunction()

# kiv_fuzz(<name> SOURCES ... LIBS ... [CORPUS dir])
# A libFuzzer target; with KIV_FUZZ it is built with clang and CTest runs it
# for KIV_FUZZ_SECONDS (label `fuzz`). Without KIV_FUZZ the same entry point is built as a
# replay driver over the corpus so the code keeps compiling and the seeds run.
function(kiv_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(KIV_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/lib" "${CMAKE_SOURCE_DIR}")
    target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  else()
    kiv_test_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(KIV_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # libFuzzer adds what it finds to the first directory: keep that in the
    # build tree and read the committed seeds from the second.
    set(work_corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
    file(MAKE_DIRECTORY "${work_corpus}")
    add_test(NAME ${name} COMMAND ${name} -max_total_time=${KIV_FUZZ_SECONDS} -rss_limit_mb=2048
             -timeout=10 -print_final_stats=1 "${work_corpus}" ${ARG_CORPUS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz)
    set_property(GLOBAL APPEND PROPERTY KIV_FUZZ_TARGETS ${name})
    return()
  endif()
  # The replay entry is compiled once for all targets.
  if(NOT TARGET kiv-fuzz-replay)
    if(KIV_LINK_TESTS)
      add_library(kiv-fuzz-replay OBJECT "${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp")
    else()
      add_library(kiv-fuzz-replay OBJECT EXCLUDE_FROM_ALL
                  "${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp")
    endif()
    target_compile_options(kiv-fuzz-replay PRIVATE ${KIV_WARNINGS})
  endif()
  if(KIV_LINK_TESTS)
    target_link_libraries(${name} PRIVATE kiv-fuzz-replay)
    if(ARG_CORPUS)
      add_test(NAME ${name} COMMAND ${name} "${ARG_CORPUS}")
    else()
      add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS unit)
  endif()
endfunction()

# One target that builds every fuzz target, for the fuzz tree.
function(kiv_add_fuzzers_target)
  get_property(fuzzers GLOBAL PROPERTY KIV_FUZZ_TARGETS)
  add_custom_target(kiv-fuzzers)
  if(fuzzers)
    add_dependencies(kiv-fuzzers ${fuzzers})
  endif()
endfunction()

# kiv-core-mail may link only lib/base and lib/kiv-core-*: walk its link
# closure and fail the configure step on anything else of ours.
function(_kiv_link_closure target out)
  set(seen ${${out}})
  get_target_property(libs ${target} LINK_LIBRARIES)
  get_target_property(ilibs ${target} INTERFACE_LINK_LIBRARIES)
  foreach(lib IN LISTS libs ilibs)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(TARGET ${lib} AND NOT lib IN_LIST seen)
      list(APPEND seen ${lib})
      _kiv_link_closure(${lib} seen)
    endif()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(kiv_check_core_links)
  if(NOT TARGET kiv-core-mail)
    return()
  endif()
  get_property(own GLOBAL PROPERTY KIV_OWN_LIBRARIES)
  set(closure)
  _kiv_link_closure(kiv-core-mail closure)
  foreach(lib IN LISTS closure)
    if(lib IN_LIST own AND NOT lib STREQUAL "base" AND NOT lib MATCHES "^kiv-core-")
      message(FATAL_ERROR "kiv-core-mail must not link ${lib}: only base and kiv-core-* are allowed")
    endif()
  endforeach()
endfunction()

# kiv_test_sources(<out> <tests dir>)
# The test sources of one library: every .cpp below <tests dir>, except in
# browser/, node/, tool/ and data/ trees (separate programs and fixtures).
function(kiv_test_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER found EXCLUDE REGEX "/(browser|node|tool|data)/")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# kiv_area_library(<name> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [TEST_LIBS ...] [PCH ...]
#                  [PARSERS <file>... PARSER_LIBS ...])
# For directories that several concerns share: the library is every .cpp
# below the directory except tests/, fuzz/ and data; the .cpp files under
# tests/ (in sub-folders that mirror the modules' own, leaving out browser/
# and data/ trees, which hold programs and fixtures of their own) make the
# <name>-tests binary; fuzz/fuzz_<x>.cpp make fuzz targets <name>-fuzz-<x>
# with seeds from fuzz/corpus/<x>/. Adding a module adds no CMake line.
# PARSERS (paths relative to the directory) make a library of their own,
# <name>-parsers, that the area library links and the fuzz targets link
# instead of it, so the fuzz tree compiles only the code it fuzzes.
function(kiv_area_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS;TEST_LIBS;PCH;PARSERS;PARSER_LIBS"
                        ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/(tests|fuzz|data)/")
  if(NOT sources)
    return()
  endif()
  set(fuzz_libs ${name})
  if(ARG_PARSERS)
    list(TRANSFORM ARG_PARSERS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
    list(REMOVE_ITEM sources ${ARG_PARSERS})
    kiv_library(${name}-parsers SOURCES ${ARG_PARSERS} PUBLIC_LIBS ${ARG_PARSER_LIBS})
    list(APPEND ARG_PUBLIC_LIBS ${name}-parsers)
    set(fuzz_libs ${name}-parsers)
  endif()
  kiv_library(${name} SOURCES ${sources} PUBLIC_LIBS ${ARG_PUBLIC_LIBS}
              PRIVATE_LIBS ${ARG_PRIVATE_LIBS} PCH ${ARG_PCH})
  kiv_test_sources(tests "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  if(tests)
    kiv_test(${name}-tests SOURCES ${tests} LIBS ${name} ${ARG_TEST_LIBS})
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_*.cpp")
  foreach(fuzzer IN LISTS fuzzers)
    get_filename_component(stem "${fuzzer}" NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" stem "${stem}")
    set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${stem}")
    if(EXISTS "${corpus}")
      kiv_fuzz(${name}-fuzz-${stem} SOURCES ${fuzzer} LIBS ${fuzz_libs} CORPUS "${corpus}")
    else()
      kiv_fuzz(${name}-fuzz-${stem} SOURCES ${fuzzer} LIBS ${fuzz_libs})
    endif()
  endforeach()
endfunction()

# Adds every direct subdirectory of the current one that has a CMakeLists.txt.
function(kiv_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()
