# Unit tests: GoogleTest executables registered with CTest, labelled by area.
include(GoogleTest)

# cvn_test(<target> SOURCES <files>... [LIBS <targets>...] LABELS <labels>... [GPU] [TIMEOUT <s>])
# GPU tests each take one slot of the "gpu" resource (tests/resources.json), so only a few device processes
# of several hundred MiB run at once.
function(cvn_test target)
  cmake_parse_arguments(T "GPU" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE cvn_options GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The discovered tests' properties travel as one flat list, so several labels become one ("kiln-gpu"); ctest's
  # -L takes a regular expression, so -L kiln and -L gpu both select such a test.
  if(T_GPU AND NOT "gpu" IN_LIST T_LABELS)
    list(APPEND T_LABELS gpu)
  endif()
  list(JOIN T_LABELS "-" label)
  set(props LABELS ${label} TIMEOUT ${T_TIMEOUT})
  if(T_GPU)
    list(APPEND props RESOURCE_GROUPS "gpu:1")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  foreach(l ${T_LABELS})
    if(l IN_LIST CVN_THREAD_TEST_LABELS)
      set_property(GLOBAL APPEND PROPERTY CVN_THREAD_TESTS ${target})
      break()
    endif()
  endforeach()
endfunction()

# The thread tests: the areas whose tests run our threads (the timer, the disc reader, the save-state writer, the
# log mirror, the device and GX workers, the joystick thread) or the guest threads' fibers. The ThreadSanitizer
# build runs these (tests/sanitizer/run.sh); the target thread_tests builds them.
set(CVN_THREAD_TEST_LABELS threads events savestate e2e testrel startup disc hw gx bridge input)
function(cvn_thread_tests_target)
  get_property(targets GLOBAL PROPERTY CVN_THREAD_TESTS)
  add_custom_target(thread_tests)
  add_dependencies(thread_tests ${targets})
  # ctest -L takes a regular expression of one label; a test's labels are joined by "-" ("kiln-gx").
  list(JOIN CVN_THREAD_TEST_LABELS "|" any)
  file(WRITE "${CMAKE_BINARY_DIR}/thread_test_labels.txt" "(^|-)(${any})($|-)")
endfunction()

# cvn_bench_test(<bench target> LAST <regex> [SEEN <regex>] [GPU] [ARGS <arguments>...] [ENV <name=value>...]):
# the bench's smoke test <target>_runs (label bench) runs it at its smallest settings (CVN_BENCH_QUICK=1 and ARGS)
# and passes when it exits with status 0, its last line matches LAST and its output SEEN (for a last line that is
# printed more than once): a bench that stops early or no longer starts fails in the normal run. Its figures are
# not looked at. The sanitizer builds leave the benches out (Sanitize.cmake), so they have none of these tests.
function(cvn_bench_test target)
  cmake_parse_arguments(B "GPU" "LAST;SEEN" "ARGS;ENV" ${ARGN})
  if(CVN_SANITIZE)
    return()
  endif()
  set(labels bench)
  if(B_GPU)
    list(APPEND labels gpu)
  endif()
  list(JOIN labels "-" label)
  add_test(NAME ${target}_runs
           COMMAND ${CMAKE_COMMAND} "-DLAST=${B_LAST}" "-DSEEN=${B_SEEN}"
                   -P "${PROJECT_SOURCE_DIR}/cmake/BenchRunsToEnd.cmake" -- $<TARGET_FILE:${target}> ${B_ARGS})
  set_tests_properties(${target}_runs PROPERTIES LABELS ${label} TIMEOUT 60 ENVIRONMENT "CVN_BENCH_QUICK=1;${B_ENV}")
  if(B_GPU)
    set_tests_properties(${target}_runs PROPERTIES RESOURCE_GROUPS "gpu:1")
  endif()
endfunction()
