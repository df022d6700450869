# The menu's core: open and close by every key, button and chord, the launcher's hand-over, the display aspect
# and the display settings as the graphics layer and the window hold them.
cvn_test(menu_core_test SOURCES menu_core_test.cpp LIBS menu_harness disc_writers kiln_core kiln_gx LABELS menu)

# The launcher on screen in the test build, under an Xvfb server of the test's own.
include(Guest)
if(CVN_GUEST_TOOLS_FOUND)
  cvn_test(launcher_screen_test SOURCES launcher_screen_test.cpp LIBS disc_writers test_support test_picture GPU
           LABELS picture TIMEOUT 600)
  target_compile_definitions(launcher_screen_test PRIVATE
    CVN_PROGRAM="$<TARGET_FILE:corvane_e2e_testrel>"
    CVN_GUEST_DIR="${CMAKE_BINARY_DIR}/tests/guest"
    CVN_GOLDEN="${PROJECT_SOURCE_DIR}/tests/rt/data/launcher_frame.png")
  add_dependencies(launcher_screen_test corvane_e2e_testrel guest_e2e_copies)
endif()
