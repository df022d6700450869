# The achievement popups over the game and the client's popup queue (rt/menu/menu_popups.cpp).
cvn_test(menu_popups_test SOURCES menu_popups_test.cpp LIBS menu_harness rt_services LABELS menu)
