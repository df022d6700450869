# The menu frame: navigation, back and start, tabs, footer hints, the help line and the stars.
cvn_test(menu_frame_test SOURCES menu_frame_test.cpp LIBS menu_harness LABELS menu)
