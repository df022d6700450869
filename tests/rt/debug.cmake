# The debug aids in process, and on synthetic discs booted by the interpreter test release.
cvn_test(debug_test SOURCES debug_test.cpp LIBS rt_core LABELS debug)

include(Guest)
if(CVN_GUEST_TOOLS_FOUND AND TARGET corvane_interp_testrel)
  cvn_test(debug_run_test SOURCES debug_run_test.cpp LIBS disc_writers test_support LABELS debug TIMEOUT 300)
  target_compile_definitions(debug_run_test PRIVATE
    CVN_TESTREL="$<TARGET_FILE:corvane_interp_testrel>"
    CVN_GUEST_DIR="${PROJECT_BINARY_DIR}/tests/guest")
  add_dependencies(debug_run_test corvane_interp_testrel guest_debug_watch)
endif()
