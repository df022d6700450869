# The game's pads while the menu opens and closes over a held key, in the test build on the test's own Xvfb server,
# the keys pressed through XTest.
include(Guest)
if(CVN_GUEST_TOOLS_FOUND)
  cvn_test(menu_pads_run_test SOURCES pads_run_test.cpp LIBS disc_writers test_support test_x_screen test_x_keys GPU
           LABELS input TIMEOUT 600)
  target_compile_definitions(menu_pads_run_test PRIVATE
    CVN_PROGRAM="$<TARGET_FILE:corvane_e2e_testrel>"
    CVN_GUEST_DIR="${CMAKE_BINARY_DIR}/tests/guest")
  add_dependencies(menu_pads_run_test corvane_e2e_testrel guest_e2e_pads)
endif()
