# The overlay pass over the game: picture geometry, the game-mouse mailbox, the overlays' times and labels, the
# housekeeping, the back close and the automation.
cvn_test(menu_overlay_test SOURCES menu_overlay_test.cpp LIBS menu_harness kiln_core LABELS menu)
target_link_options(menu_overlay_test PRIVATE -Wl,--wrap=_ZN2rt3gfx17buttonGlyphForGcBEv
  -Wl,--wrap=_ZN2rt3gfx17buttonIconsUpdateEv)
# The overlays and the open menu over the game's picture, in the test build on the test's own Xvfb server.
include(Guest)
if(CVN_GUEST_TOOLS_FOUND)
  cvn_test(overlay_screen_test SOURCES overlay_screen_test.cpp LIBS disc_writers test_support test_picture GPU
           LABELS picture TIMEOUT 600)
  target_compile_definitions(overlay_screen_test PRIVATE
    CVN_PROGRAM="$<TARGET_FILE:corvane_e2e_testrel>"
    CVN_GUEST_DIR="${CMAKE_BINARY_DIR}/tests/guest"
    CVN_GOLDEN_DIR="${PROJECT_SOURCE_DIR}/tests/rt/data")
  add_dependencies(overlay_screen_test corvane_e2e_testrel guest_e2e_picture)
endif()
