# The overlay pass over the game: picture geometry, the game-mouse mailbox, the overlays' times and labels, the
# housekeeping, the back close and the automation.
cvn_test(menu_overlay_test SOURCES menu_overlay_test.cpp LIBS menu_harness kiln_core LABELS menu)
