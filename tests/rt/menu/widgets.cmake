# The row widgets, fonts and text helpers (rt/menu/menu_widgets.cpp).
cvn_test(menu_widgets_test SOURCES menu_widgets_test.cpp LIBS menu_harness LABELS menu)
